#include <vector>

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include "core/log_mel.h"
#include "tests/support/wav_writer.h"

namespace {

namespace mx = mlx::core;

// Thirty seconds of a 440 Hz tone at 16 kHz; the features' cost does not depend on the content.
const std::vector<float>& ThirtySeconds() {
  static const std::vector<float> samples = test_support::Tone(30.0);
  return samples;
}

// Whole-recording features for Qwen3-ASR, graph building and evaluation together.
void BM_LogMel30s(benchmark::State& state) {
  const auto layout = static_cast<qwen3_asr::AudioLayout>(state.range(0));
  const auto& samples = ThirtySeconds();
  for (auto _ : state) {
    auto features = qwen3_asr::LogMel(samples, layout);
    mx::eval(features);
    benchmark::DoNotOptimize(features.data<float>());
  }
  state.SetLabel(layout == qwen3_asr::AudioLayout::kReference ? "reference" : "tavu_app");
}
BENCHMARK(BM_LogMel30s)
    ->Arg(static_cast<int>(qwen3_asr::AudioLayout::kReference))
    ->Arg(static_cast<int>(qwen3_asr::AudioLayout::kTavuApp))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One 30-second window with the given number of bands.
void BM_WhisperWindowFeatures(benchmark::State& state) {
  const int n_mels = static_cast<int>(state.range(0));
  const auto& samples = ThirtySeconds();
  for (auto _ : state) {
    auto features =
        qwen3_asr::WhisperWindowFeatures(samples.data(), static_cast<int>(samples.size()), n_mels);
    mx::eval(features);
    benchmark::DoNotOptimize(features.data<float>());
  }
}
BENCHMARK(BM_WhisperWindowFeatures)
    ->Arg(80)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
