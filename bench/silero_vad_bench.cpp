// Speech probabilities for ten minutes of audio: our Silero VAD against the silero-vad package's
// own runtime (its ONNX model under onnxruntime) on the same recording and the same number of
// threads (those of our products' pool: one per processor). Each benchmark reports
// onnxruntime's seconds and the ratio ours / onnxruntime; below 1 is faster than onnxruntime.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/kernels/thread_pool.h"
#include "models/silero_vad/detector.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"


namespace {

const std::filesystem::path kPackageDir = PROJECT_SOURCE_DIR "/.deps/silero-vad";
constexpr double kSeconds = 600.0;

struct Fixture {
  std::vector<float> samples;
  double onnxruntime_s = 0.0;
  silero_vad::SileroVAD model{kPackageDir / "model"};
};

const Fixture& Shared() {
  static const Fixture fixture = [] {
    test_support::TempDir dir;
    const auto audio = dir.path() / "audio.f32";
    Fixture f;
    f.onnxruntime_s = std::stod(test_support::RunPython(
        "bench/silero_vad_onnx.py",
        {(kPackageDir / "package/silero_vad/data/silero_vad.onnx").string(), audio.string(),
         std::to_string(kSeconds), std::to_string(qwen3_asr::ParallelThreads())}));
    const auto bytes = test_support::ReadFile(audio);
    f.samples.resize(bytes.size() / sizeof(float));
    std::memcpy(f.samples.data(), bytes.data(), f.samples.size() * sizeof(float));
    return f;
  }();
  return fixture;
}

void Report(benchmark::State& state, double ours_s) {
  const auto& f = Shared();
  state.counters["onnxruntime_s"] = f.onnxruntime_s;
  state.counters["ratio"] = ours_s / f.onnxruntime_s;
  state.counters["threads"] = qwen3_asr::ParallelThreads();
}

// The whole-signal path: PredictProbabilities over the ten minutes.
void BM_SileroVadWholeSignal(benchmark::State& state) {
  const auto& f = Shared();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto probabilities = f.model.PredictProbabilities(f.samples);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(probabilities.data());
  }
  Report(state, seconds);
}
BENCHMARK(BM_SileroVadWholeSignal)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The streaming path: one Feed per 512-sample chunk, as a websocket stream runs it.
void BM_SileroVadStreaming(benchmark::State& state) {
  const auto& f = Shared();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    silero_vad::StreamState stream;
    float last = 0.0f;
    for (std::size_t offset = 0; offset + silero_vad::kChunkSamples <= f.samples.size();
         offset += silero_vad::kChunkSamples) {
      last = f.model.Feed(f.samples.data() + offset, stream);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(last);
  }
  Report(state, seconds);
}
BENCHMARK(BM_SileroVadStreaming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
