// Qwen3-ASR transcription at a realistic size with random weights: a decoder shaped like
// Qwen3-0.6B (28 layers, hidden 1024, 16 query and 8 key/value heads of 128, MLP 3072,
// vocabulary 151,936) and a 24-layer audio encoder of width 1024, in bfloat16 and in 4 bits.
// The stop tokens' embedding rows are zero, so their logit is 0 and greedy decoding never picks
// them: every run decodes exactly the requested number of tokens.
//
// Reported per run: real-time factor (wall time / audio time), encoder seconds (log-mel and
// audio tower), prefill seconds, decode tokens per second, and peak memory (MLX's peak of
// allocated arrays, and the process's peak resident set). Against the machine, measured once in
// the same run (bench/machine.h): `decode_vs_bandwidth`, a decoding step's time over the time
// the measured bandwidth needs to read the weight bytes its products read (aim: at most 2), and
// `encoder_vs_peak` and `prefill_vs_peak`, the product throughput of those phases (multiply-adds
// counted by the product kernels) over the measured peak of a large product (aim: at least 0.5).
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include "bench/bench_support.h"
#include "bench/machine.h"
#include "core/audio_tokens.h"
#include "core/kernels/blas.h"
#include "core/log_mel.h"
#include "core/mlx_runtime.h"
#include "core/qwen3_asr_transcriber.h"
#include "tests/support/qwen3_asr_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

namespace mx = mlx::core;
using bench_support::Seconds;
using qwen3_asr::Qwen3ASRTranscriber;
using test_support::Qwen3AsrSizes;
using test_support::Qwen3AsrStorage;

constexpr int kDecodeTokens = 100;

enum Precision { kBfloat16 = 0, kFourBit = 1 };

struct BenchModel {
  test_support::TempDir dir;
  std::unique_ptr<Qwen3ASRTranscriber> transcriber;
};

// The model of one precision, written and loaded on first use; the model of the other
// precision is dropped first, so the memory figures are those of one model.
Qwen3ASRTranscriber& Model(Precision precision) {
  static std::unique_ptr<BenchModel> model;
  static Precision loaded = kBfloat16;
  if (model && loaded == precision) return *model->transcriber;
  model.reset();
  mx::clear_cache();
  mx::reset_peak_memory();
  model = std::make_unique<BenchModel>();
  loaded = precision;
  const auto sizes = test_support::Qwen3Asr06BSizes();
  auto tensors = test_support::RandomQwen3AsrTensors(sizes, /*seed=*/1, mx::bfloat16);
  test_support::SilenceStopTokens(tensors, sizes);
  test_support::WriteQwen3AsrTokenizer(model->dir.path());
  test_support::WriteQwen3AsrWeights(
      model->dir.path(), sizes, std::move(tensors),
      precision == kFourBit ? Qwen3AsrStorage::kQuantized4Bit : Qwen3AsrStorage::kPlain);
  model->transcriber = std::make_unique<Qwen3ASRTranscriber>(model->dir.path());
  mx::clear_cache();
  return *model->transcriber;
}

struct Machine {
  double bandwidth = 0;  // bytes per second
  double flops = 0;      // of a large float32 product
};

const Machine& MeasuredMachine() {
  static const Machine machine{bench_machine::ReadBandwidth(), bench_machine::ProductFlops()};
  return machine;
}

// The whole transcription, then its phases one by one: encoder, prefill and the decode loop
// (one step in flight while the previous id is read, as the transcriber runs it).
void BM_Transcribe(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const Machine& machine = MeasuredMachine();
  const auto precision = static_cast<Precision>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const Qwen3ASRTranscriber& transcriber = Model(precision);
  const auto& model = transcriber.model();
  const auto samples = test_support::Speechlike(seconds);
  qwen3_asr::TranscriptionOptions options;
  options.max_new_tokens = kDecodeTokens;
  const std::atomic<bool> cancel{false};

  double total = 0, encoder = 0, prefill = 0, decode = 0;
  double encoder_madds = 0, prefill_madds = 0, decode_bytes = 0;
  mx::reset_peak_memory();
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    const auto result = transcriber.Transcribe(samples, options, cancel);
    mx::synchronize();
    total += Seconds(begin);
    if (result.generated_token_count != kDecodeTokens) state.SkipWithError("stopped early");

    auto counted = qwen3_asr::ReadProductTotals();
    begin = std::chrono::steady_clock::now();
    auto mel = qwen3_asr::LogMel(samples, options.audio_layout);
    auto audio = model.EncodeAudio(mel, options.audio_layout);
    mx::eval(audio);
    encoder += Seconds(begin);
    encoder_madds += static_cast<double>(qwen3_asr::ReadProductTotals().multiply_adds -
                                         counted.multiply_adds);

    const int count = qwen3_asr::TokenCount(mel.shape(-1), options.audio_layout);
    const auto prompt = transcriber.PromptIds(count, options);
    auto ids = mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32);
    auto embeddings = model.EmbedTokens(ids);
    mx::eval(embeddings);
    counted = qwen3_asr::ReadProductTotals();
    begin = std::chrono::steady_clock::now();
    auto caches = model.NewCaches();
    auto current = mx::argmax(model.Decode(embeddings, caches));
    mx::eval(current);
    prefill += Seconds(begin);
    prefill_madds += static_cast<double>(qwen3_asr::ReadProductTotals().multiply_adds -
                                         counted.multiply_adds);

    counted = qwen3_asr::ReadProductTotals();
    begin = std::chrono::steady_clock::now();
    for (int step = 0; step < kDecodeTokens; ++step) {
      auto previous = current;
      current = mx::argmax(model.Decode(model.EmbedTokens(mx::reshape(previous, {1, 1})), caches));
      mx::async_eval(current);
      benchmark::DoNotOptimize(previous.item<std::uint32_t>());
    }
    mx::eval(current);
    decode += Seconds(begin);
    decode_bytes += static_cast<double>(qwen3_asr::ReadProductTotals().row_weight_bytes -
                                        counted.row_weight_bytes);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["rtf"] = total / runs / seconds;
  state.counters["transcribe_s"] = total / runs;
  state.counters["encoder_s"] = encoder / runs;
  state.counters["prefill_s"] = prefill / runs;
  state.counters["decode_tok_per_s"] = kDecodeTokens * runs / decode;
  bench_support::ReportPeakMemory(state);
  const double step_s = decode / (kDecodeTokens * runs);
  const double step_bytes = decode_bytes / (kDecodeTokens * runs);
  state.counters["step_weight_mb"] = step_bytes / 1e6;
  state.counters["decode_vs_bandwidth"] = step_s / (step_bytes / machine.bandwidth);
  state.counters["encoder_vs_peak"] = 2 * encoder_madds / encoder / machine.flops;
  state.counters["prefill_vs_peak"] = 2 * prefill_madds / prefill / machine.flops;
  state.counters["bandwidth_gb_s"] = machine.bandwidth / 1e9;
  state.counters["peak_gflop_s"] = machine.flops / 1e9;
}

// Recording lengths from QWEN3_ASR_BENCH_SECONDS (comma-separated seconds, default "10,60");
// "60,120,300" shows how memory grows towards the longest upload the server takes.
std::vector<long> Lengths() {
  return bench_support::LengthsFromEnvironment("QWEN3_ASR_BENCH_SECONDS", "10,60");
}

}  // namespace

int main(int argc, char** argv) {
  auto* transcribe = benchmark::RegisterBenchmark("BM_Transcribe", BM_Transcribe);
  transcribe->ArgNames({"4bit", "seconds"});
  for (const Precision precision : {kBfloat16, kFourBit}) {
    for (const long seconds : Lengths()) transcribe->Args({precision, seconds});
  }
  transcribe->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
