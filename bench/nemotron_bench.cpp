// The cache-aware Nemotron stream at the size of a 0.6B model with random weights: a 24-layer
// causal FastConformer of width 1024 (8 heads, feed-forward 4096, depthwise kernel 9, 256
// subsampling channels, 128 mel bands, attention context [70, 13]), a prompt network
// 1152 -> 2048 -> 1024 over 128 prompts, two LSTM layers of 640, a joint of 640 and a vocabulary
// of 1024. The joint's blank bias is set once, on the first 10 s of the benchmark audio, so that
// about a quarter of the encoder frames (about 3 tokens per second) emit a token.
//
// Reported: the real-time factor on 60 s fed one step at a time as a realtime session feeds it,
// and through Transcribe; the time of one steady-state Append step for chunk_frames 1, 2, 7 and
// 14 beside the step's audio; peak memory after 1 and 10 minutes (MLX's peak of allocated
// arrays and the process's peak resident set); each for stored bfloat16 and float32 weights.
#include <algorithm>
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
#include "models/nemotron/stream.h"
#include "models/nemotron/transcriber.h"
#include "tests/support/nemotron_dir.h"

namespace {

namespace mx = mlx::core;
using bench_support::Seconds;

enum Weights { kBfloat16 = 0, kFloat32 = 1 };
const std::atomic<bool> kNever{false};
constexpr double kTokensPerFrame = 0.25;

test_support::NemotronFixture RealisticSizes(mx::Dtype dtype) {
  test_support::NemotronFixture f;
  f.features = 128;
  f.subsampling_channels = 256;
  f.d_model = 1024;
  f.n_heads = 8;
  f.n_layers = 24;
  f.ff_width = 4096;
  f.conv_kernel = 9;
  f.left_context = 70;
  f.right_context = 13;
  f.num_prompts = 128;
  f.prompts = {{"en-US", 0}, {"de-DE", 1}};
  f.prompt_hidden = 2048;
  f.pred_hidden = 640;
  f.pred_rnn_layers = 2;
  f.joint_hidden = 640;
  f.vocabulary.clear();
  for (int i = 0; i < 1024; ++i) f.vocabulary.push_back("\u2581t" + std::to_string(i));
  f.seed = 1;
  f.dtype = dtype;
  return f;
}

std::vector<float> Speechlike(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000.0));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * t) *
                                    (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t)) +
                                    0.05 * std::sin(2 * M_PI * 1370.0 * t * (1.0 + 0.1 * t)));
  }
  return samples;
}

// The blank bias that leaves about kTokensPerFrame of the frames of the first 10 s to a token,
// judged against the first prediction.
float CalibratedBlankBias(const nemotron::NemotronTranscriber& transcriber, float current) {
  const nemotron::NemotronModel& model = transcriber.model();
  nemotron::NemotronStream stream(transcriber, {});
  std::vector<float> margins;
  const auto [prediction, state] = model.Predict(std::nullopt, std::nullopt);
  const int v = static_cast<int>(model.config().vocabulary.size());
  stream.ObserveSteps([&](const mx::array& encoded) {
    const mx::array logits =
        mx::astype(model.JointLogits(encoded, mx::astype(prediction, encoded.dtype())),
                   mx::float32);
    const mx::array tokens = mx::max(mx::slice(logits, {0, 0, 0, 0}, {1, logits.shape(1), 1, v}), -1);
    const mx::array blank = mx::squeeze(mx::slice(logits, {0, 0, 0, v}, {1, logits.shape(1), 1, v + 1}), -1);
    const mx::array margin = mx::flatten(mx::subtract(tokens, blank));
    mx::eval(margin);
    margins.insert(margins.end(), margin.data<float>(), margin.data<float>() + margin.size());
  });
  stream.Finish(Speechlike(10.0), kNever);
  std::sort(margins.begin(), margins.end());
  const float quantile =
      margins[static_cast<std::size_t>((1.0 - kTokensPerFrame) * (margins.size() - 1))];
  return current + quantile;
}

// The transcriber of one weight type, written, calibrated and loaded on first use; the other is
// dropped first so that the memory figures are those of one model.
const nemotron::NemotronTranscriber& Transcriber(Weights weights) {
  static bench_support::OneModel<Weights, nemotron::NemotronTranscriber> bench;
  const auto write = [&](const std::filesystem::path& dir) {
    const auto fixture = RealisticSizes(weights == kFloat32 ? mx::float32 : mx::bfloat16);
    const int v = static_cast<int>(fixture.vocabulary.size());
    test_support::Tensors tensors = test_support::NemotronTensors(fixture);
    test_support::WriteNemotronDir(dir, test_support::NemotronConfigJson(fixture), tensors);
    float bias = 0.0f;
    {
      const nemotron::NemotronTranscriber probe(dir);
      bias = test_support::FloatValues(probe.model().checkpoint().Weight("joint.joint_net.2.bias"))[v];
      bias = CalibratedBlankBias(probe, bias);
    }
    std::vector<float> values = test_support::FloatValues(tensors.at("joint.joint_net.2.bias"));
    values[v] = bias;
    mx::array updated = mx::astype(mx::array(values.data(), {v + 1}), fixture.dtype);
    mx::eval(updated);
    tensors.insert_or_assign("joint.joint_net.2.bias", updated);
    test_support::WriteNemotronDir(dir, test_support::NemotronConfigJson(fixture), tensors);
  };
  return bench.Get(weights, write, [](const std::filesystem::path& dir) {
    return std::make_unique<nemotron::NemotronTranscriber>(dir);
  });
}

void Report(benchmark::State& state, double compute_s, double audio_s, std::size_t tokens) {
  state.counters["rtf"] = compute_s / audio_s;
  state.counters["tokens_per_s"] = static_cast<double>(tokens) / audio_s;
  bench_support::ReportPeakMemory(state);
}

// A realtime session's feed: one step of audio per Append, then Finish.
void BM_Realtime(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const auto& transcriber = Transcriber(static_cast<Weights>(state.range(0)));
  const double seconds = static_cast<double>(state.range(1));
  const std::vector<float> samples = Speechlike(seconds);
  const std::size_t step = 17920;
  double compute = 0.0;
  std::size_t tokens = 0;
  mx::reset_peak_memory();
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    nemotron::NemotronStream stream(transcriber, {});
    for (std::size_t from = 0; from < samples.size(); from += step) {
      const std::size_t count = std::min(step, samples.size() - from);
      stream.Append(std::vector<float>(samples.begin() + from, samples.begin() + from + count),
                    kNever);
    }
    stream.Finish({}, kNever);
    compute += Seconds(begin);
    tokens = stream.tokens().size();
  }
  Report(state, compute / static_cast<double>(state.iterations()), seconds, tokens);
}

// The whole file at once.
void BM_Transcribe(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const auto& transcriber = Transcriber(static_cast<Weights>(state.range(0)));
  const double seconds = static_cast<double>(state.range(1));
  const std::vector<float> samples = Speechlike(seconds);
  double compute = 0.0;
  std::size_t tokens = 0;
  mx::reset_peak_memory();
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const qwen3_asr::TranscriptionResult result = transcriber.Transcribe(samples, {}, kNever);
    compute += Seconds(begin);
    tokens = static_cast<std::size_t>(result.generated_token_count);
  }
  Report(state, compute / static_cast<double>(state.iterations()), seconds, tokens);
}

// One steady-state Append of one step's audio, after 10 s have filled the attention history.
void BM_Step(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const auto& transcriber = Transcriber(static_cast<Weights>(state.range(0)));
  const int chunk_frames = static_cast<int>(state.range(1));
  const std::size_t step = static_cast<std::size_t>(chunk_frames) * 8 * 160;
  nemotron::NemotronStream stream(transcriber, {std::nullopt, chunk_frames});
  const std::vector<float> samples = Speechlike(10.0 + 20.0 * step / 16000.0);
  std::size_t from = 160000;
  stream.Append(std::vector<float>(samples.begin(), samples.begin() + from), kNever);
  double compute = 0.0;
  for (auto _ : state) {
    if (from + step > samples.size()) from = 160000;  // never reached in the iterations asked
    const std::vector<float> piece(samples.begin() + from, samples.begin() + from + step);
    from += step;
    const auto begin = std::chrono::steady_clock::now();
    stream.Append(piece, kNever);
    compute += Seconds(begin);
  }
  state.counters["step_ms"] = 1000.0 * compute / static_cast<double>(state.iterations());
  state.counters["audio_ms"] = 1000.0 * static_cast<double>(step) / 16000.0;
}

BENCHMARK(BM_Realtime)
    ->ArgNames({"float32", "seconds"})
    ->Args({kBfloat16, 60})
    ->Args({kBfloat16, 600})
    ->Args({kFloat32, 60})
    ->Args({kFloat32, 600})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_Transcribe)
    ->ArgNames({"float32", "seconds"})
    ->Args({kBfloat16, 60})
    ->Args({kFloat32, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_Step)
    ->ArgNames({"float32", "chunk_frames"})
    ->Args({kBfloat16, 1})
    ->Args({kBfloat16, 2})
    ->Args({kBfloat16, 7})
    ->Args({kBfloat16, 14})
    ->Args({kFloat32, 1})
    ->Args({kFloat32, 2})
    ->Args({kFloat32, 7})
    ->Args({kFloat32, 14})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
