// Parakeet TDT at the size of a 0.6B model with random weights: a 24-layer FastConformer of
// width 1024 (8 heads, feed-forward 4096, depthwise kernel 9, 256 subsampling channels, 128 mel
// bands, 8x subsampling), a vocabulary of 1024 with durations 0 to 4, two LSTM layers and a
// joint of width 640. The joint's output weights are zero and its bias favours one token and
// the duration 1, so every window costs one decoding step per encoder frame.
//
// Reported per window (BM_Window): encoder seconds (features and encoder), decoding steps per second, the
// real-time factor (both phases over the audio time) and peak memory (MLX's peak of allocated
// arrays, the process's peak resident set), for the loaded bfloat16 model and for the same
// network over float32 weights. The 60-second window is there to estimate the 300-second one
// where a run of that length is too slow to wait for. BM_Transcribe reports the real-time factor
// and peak memory of a whole 60-second recording in whole-recording mode (5 s windows every 4 s).
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include "bench/bench_support.h"
#include "core/mlx_runtime.h"
#include "models/parakeet/transcriber.h"
#include "tests/support/parakeet_dir.h"
#include "tests/support/wav_writer.h"

namespace {

namespace mx = mlx::core;
using bench_support::Seconds;

enum Weights { kBfloat16 = 0, kFloat32 = 1 };

test_support::ParakeetFixture RealisticSizes(mx::Dtype dtype) {
  test_support::ParakeetFixture f;
  f.features = 128;
  f.subsampling_channels = 256;
  f.d_model = 1024;
  f.n_heads = 8;
  f.n_layers = 24;
  f.ff_width = 4096;
  f.conv_kernel = 9;
  f.pred_hidden = 640;
  f.pred_rnn_layers = 2;
  f.joint_hidden = 640;
  f.vocabulary.clear();
  for (int i = 0; i < 1024; ++i) f.vocabulary.push_back("t" + std::to_string(i));
  f.seed = 1;
  f.dtype = dtype;
  return f;
}

// The model of one weight type, written and loaded on first use; the other is dropped first so
// that the memory figures are those of one model.
const parakeet::ParakeetTranscriber& Transcriber(Weights weights) {
  static bench_support::OneModel<Weights, parakeet::ParakeetTranscriber> bench;
  const auto write = [&](const std::filesystem::path& dir) {
    // Stored in the type the run computes in, so the load converts nothing either way.
    const auto fixture = RealisticSizes(weights == kFloat32 ? mx::float32 : mx::bfloat16);
    test_support::Tensors tensors = test_support::ParakeetTensors(fixture);
    std::vector<float> bias(fixture.vocabulary.size() + 1 + fixture.durations.size(), 0.0f);
    bias[7] = 10.0f;                               // a token, never the blank
    bias[fixture.vocabulary.size() + 2] = 10.0f;  // duration index 1: one frame
    test_support::SetConstantJoint(tensors, bias);
    test_support::WriteParakeetDir(dir, test_support::ParakeetConfigJson(fixture), tensors);
  };
  return bench.Get(weights, write, [&](const std::filesystem::path& dir) {
    return std::make_unique<parakeet::ParakeetTranscriber>(
        dir, weights == kFloat32 ? parakeet::WeightTypes::kStored : parakeet::WeightTypes::kBfloat16);
  });
}

// One window: features and encoder, then one decoding step per encoder frame, each step's
// token and state feeding the next as the transcriber's greedy loop does.
void BM_Window(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const auto weights = static_cast<Weights>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const parakeet::ParakeetModel& model = Transcriber(weights).model();
  const auto samples = test_support::Speechlike(seconds);
  const int blank = static_cast<int>(model.config().vocabulary.size());

  double encoder = 0, decode = 0;
  long steps = 0;
  mx::reset_peak_memory();
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    const mx::array encoded = model.Encode(model.Features(samples));
    mx::eval(encoded);
    encoder += Seconds(begin);

    begin = std::chrono::steady_clock::now();
    auto [h, c] = model.InitialState();
    int previous = blank;
    const int frames = encoded.shape(1);
    const int width = encoded.shape(2);
    for (int t = 0; t < frames;) {
      const mx::array frame = mx::slice(encoded, {0, t, 0}, {1, t + 1, width});
      const parakeet::DecoderStep step = model.Decode(frame, previous, h, c);
      ++steps;
      if (step.token == blank || model.config().durations[step.duration_index] != 1) {
        state.SkipWithError("the joint did not emit a token of duration 1");
        break;
      }
      previous = step.token;
      h = step.h;
      c = step.c;
      t += 1;
    }
    decode += Seconds(begin);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["encoder_s"] = encoder / runs;
  state.counters["decode_steps_per_s"] = static_cast<double>(steps) / decode;
  state.counters["rtf"] = (encoder + decode) / runs / seconds;
  bench_support::ReportPeakMemory(state);
}

BENCHMARK(BM_Window)
    ->ArgNames({"float32", "seconds"})
    ->Args({kFloat32, 5})
    ->Args({kFloat32, 60})
    ->Args({kFloat32, 300})
    ->Args({kBfloat16, 5})
    ->Args({kBfloat16, 60})
    ->Args({kBfloat16, 300})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A whole recording: windows, decoding, stitching and sentences, as the programs run it.
void BM_Transcribe(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const auto weights = static_cast<Weights>(state.range(0));
  const double seconds = static_cast<double>(state.range(1));
  const parakeet::ParakeetTranscriber& transcriber = Transcriber(weights);
  const auto samples = test_support::Speechlike(seconds);
  const std::atomic<bool> cancel{false};
  double total = 0;
  mx::reset_peak_memory();
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const auto result = transcriber.Transcribe(samples, parakeet::ParakeetOptions{}, cancel);
    total += Seconds(begin);
    benchmark::DoNotOptimize(result.generated_token_count);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["rtf"] = total / runs / seconds;
  state.counters["transcribe_s"] = total / runs;
  bench_support::ReportPeakMemory(state);
}

BENCHMARK(BM_Transcribe)
    ->ArgNames({"float32", "seconds"})
    ->Args({kFloat32, 60})
    ->Args({kBfloat16, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
