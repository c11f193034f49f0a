// One SenseVoice pass (Features, LogProbabilities, the best id of every row) at the size of
// SenseVoice-Small with random float32 weights, over recordings of growing length without VAD:
// the attention scores grow with the square of the length. Reports the real-time factor, MLX's
// peak memory and the peak resident size of each pass, and the load time and resident size.
//
// The lengths come from SENSEVOICE_BENCH_SECONDS (comma-separated seconds, default "10,30,60");
// the whole table is "10,30,60,120,300,600" and needs about 6 GB at ten minutes.
// SENSEVOICE_BENCH_DTYPE=float16 stores the weights in half precision instead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/process_memory.h"
#include "models/sensevoice/model.h"
#include "tests/support/model_dir.h"
#include "tests/support/sensevoice_dir.h"
#include "tests/support/temp_dir.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

// SenseVoice-Small: 80 mels stacked 7 every 6 frames, width 512, 4 heads, feed-forward 2048,
// 50 + 20 layers, kernel 11, 25,055 tokens.
test_support::SenseVoiceFixture SmallSize() {
  test_support::SenseVoiceFixture f;
  f.n_mels = 80;
  f.lfr_m = 7;
  f.lfr_n = 6;
  f.output_size = 512;
  f.attention_heads = 4;
  f.linear_units = 2048;
  f.num_blocks = 50;
  f.tp_blocks = 20;
  f.kernel_size = 11;
  f.sanm_shift = 0;
  f.vocab_size = 25055;
  const char* dtype = std::getenv("SENSEVOICE_BENCH_DTYPE");
  if (dtype != nullptr && std::string(dtype) == "float16") f.dtype = mx::float16;
  return f;
}

using bench_memory::ResetResidentPeak;
using bench_memory::StatusBytes;

struct Loaded {
  test_support::TempDir dir;
  double load_s = 0.0;
  double resident_bytes = 0.0;
  std::unique_ptr<sensevoice::SenseVoiceModel> model;
};

// The model directory is written once, then loaded; the folder goes when the process ends.
Loaded& Shared() {
  static Loaded loaded;
  static const bool ready = [] {
    test_support::WriteSenseVoiceDir(loaded.dir.path(), SmallSize());
    mx::clear_cache();
    const auto start = Clock::now();
    loaded.model = std::make_unique<sensevoice::SenseVoiceModel>(loaded.dir.path());
    loaded.load_s = std::chrono::duration<double>(Clock::now() - start).count();
    loaded.resident_bytes = StatusBytes("VmRSS");
    return true;
  }();
  (void)ready;
  return loaded;
}

void BM_Load(benchmark::State& state) {
  const Loaded& l = Shared();
  for (auto _ : state) state.SetIterationTime(l.load_s);
  state.counters["load_s"] = l.load_s;
  state.counters["resident_MB"] = l.resident_bytes / 1e6;
}

void BM_Pass(benchmark::State& state) {
  const sensevoice::SenseVoiceModel& model = *Shared().model;
  const double seconds = static_cast<double>(state.range(0));
  const std::vector<float> samples = test_support::FloatValues(
      test_support::RandomArray({static_cast<int>(seconds * 16000)}, 1, 0.1f));
  double pass_s = 0.0;
  for (auto _ : state) {
    mx::clear_cache();
    mx::reset_peak_memory();
    ResetResidentPeak();
    const auto start = Clock::now();
    const mx::array features = model.Features(samples);
    const mx::array best =
        mx::argmax(model.LogProbabilities(features, /*language_query=*/0, /*use_itn=*/false),
                   /*axis=*/1);
    mx::eval(best);
    pass_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(pass_s);
    state.counters["frames"] = features.shape(0);
  }
  state.counters["rtf"] = pass_s / seconds;
  state.counters["mlx_peak_MB"] = static_cast<double>(mx::get_peak_memory()) / 1e6;
  state.counters["peak_resident_MB"] = StatusBytes("VmHWM") / 1e6;
}

std::vector<long> Lengths() {
  return bench_support::LengthsFromEnvironment("SENSEVOICE_BENCH_SECONDS", "10,30,60");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_Load", BM_Load)->Iterations(1)->UseManualTime();
  for (long seconds : Lengths()) {
    benchmark::RegisterBenchmark("BM_Pass", BM_Pass)
        ->Arg(seconds)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
