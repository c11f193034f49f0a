// MOSS transcription at a realistic size with random weights (bench/moss_model.h): an audio
// encoder of Whisper medium's shape and a decoder shaped like Qwen3-0.6B. Every decode runs to
// its token budget.
//
// The loader keeps the bfloat16 weights that only the decoder's and adaptor's products read
// (2-D ".weight") as stored and widens the rest, the audio encoder's included, to float32, so the
// network computes in float32. BM_StoredType measures the choices behind that: one encoder layer
// over a 30 s window, a 128-token prefill and decoding steps of the decoder, with every weight
// kept as stored (bfloat16 arithmetic), every weight widened, and only the product weights kept
// as stored, with the weights' bytes.
//
// BM_Chunk reports per recording: encoder seconds (log-mel, encoder, adaptor), prefill seconds
// (splice and prompt), decode tokens per second, the real-time factor of the three together
// (wall time / audio time), and peak memory (MLX's peak of allocated arrays and the process's
// peak resident set). BM_RealtimeWindow times one realtime decode as the session runs it.
//
// The default run covers 30 s; `--long` adds 5 and 20 minutes (several minutes each).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include "bench/bench_support.h"
#include "bench/moss_model.h"
#include "core/checkpoint.h"
#include "core/encoder_layer.h"
#include "core/mlx_runtime.h"
#include "core/qwen3_decoder.h"
#include "models/moss/transcriber.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

namespace mx = mlx::core;
using bench_support::PeakResidentMegabytes;
using bench_support::Seconds;
using moss::MossTranscriber;

constexpr int kDecodeTokens = 64;

// The bfloat16 model directory, written once and removed when the program ends; the transcriber
// over it, loaded on first use.
struct BenchModel {
  std::filesystem::path dir;
  std::unique_ptr<MossTranscriber> transcriber;
};

BenchModel& Directory() {
  static test_support::TempDir dir;
  static BenchModel* model = [] {
    bench_moss::WriteRealisticMoss(dir.path());
    return new BenchModel{dir.path(), nullptr};
  }();
  return *model;
}

MossTranscriber& Model() {
  BenchModel& model = Directory();
  if (!model.transcriber) {
    model.transcriber = std::make_unique<MossTranscriber>(model.dir);
    mx::clear_cache();
  }
  return *model.transcriber;
}

// `steps` greedy decoding steps after `current`, one step in flight while the previous id is
// read, as the transcriber's loop runs them.
void DecodeSteps(const qwen3_asr::Qwen3Decoder& decoder, mx::array current,
                 std::vector<qwen3_asr::KVCache>& caches, int steps) {
  for (int step = 0; step < steps; ++step) {
    auto next = mx::argmax(decoder.LastLogits(
        decoder.Forward(decoder.EmbedTokens(mx::reshape(current, {1, 1})), caches)));
    mx::async_eval(next);
    benchmark::DoNotOptimize(current.item<std::uint32_t>());
    current = next;
  }
  mx::eval(current);
}

// One chunk phase by phase, as the transcriber runs it: encoder, prefill in slices of 2048,
// then the decode loop with one step in flight while the previous id is read.
void BM_Chunk(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const double seconds = static_cast<double>(state.range(0));
  const MossTranscriber& transcriber = Model();
  const auto& model = transcriber.model();
  const auto& decoder = model.decoder();
  const auto samples = test_support::Speechlike(seconds);

  double encoder = 0, prefill = 0, decode = 0;
  int prompt_tokens = 0;
  mx::reset_peak_memory();
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    const auto audio = model.ChunkFeatures(samples.data(), static_cast<int>(samples.size()));
    auto encoded = model.EncodeAudio(audio.features, audio.window_tokens);
    mx::eval(encoded);
    encoder += Seconds(begin);

    begin = std::chrono::steady_clock::now();
    const auto prompt = transcriber.PromptIds(audio.total_tokens, std::nullopt);
    prompt_tokens = static_cast<int>(prompt.size());
    const auto embeddings = model.InputEmbeddings(prompt, encoded);
    auto caches = decoder.NewCaches();
    const int length = embeddings.shape(1);
    const int hidden = embeddings.shape(2);
    int done = 0;
    while (length - done > 1) {
      const int slice = std::min(length - done - 1, 2048);
      mx::eval(decoder.Forward(mx::slice(embeddings, {0, done, 0}, {1, done + slice, hidden}),
                               caches));
      done += slice;
    }
    auto last = mx::slice(embeddings, {0, done, 0}, {1, length, hidden});
    auto current = mx::argmax(decoder.LastLogits(decoder.Forward(last, caches)));
    mx::eval(current);
    prefill += Seconds(begin);

    begin = std::chrono::steady_clock::now();
    DecodeSteps(decoder, current, caches, kDecodeTokens);
    decode += Seconds(begin);
    mx::clear_cache();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["rtf"] = (encoder + prefill + decode) / runs / seconds;
  state.counters["encoder_s"] = encoder / runs;
  state.counters["prefill_s"] = prefill / runs;
  state.counters["prompt_tokens"] = prompt_tokens;
  state.counters["decode_tok_per_s"] = kDecodeTokens * runs / decode;
  bench_support::ReportPeakMemory(state);
}

// One realtime decode: a window of `milliseconds` decoded with a fixed token budget, as the
// realtime session's final window (4 s, 128 tokens) and preview (2.5 s, 48 tokens) run it.
void BM_RealtimeWindow(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const double seconds = static_cast<double>(state.range(0)) / 1000.0;
  const int tokens = static_cast<int>(state.range(1));
  const MossTranscriber& transcriber = Model();
  const auto samples = test_support::Speechlike(seconds);
  moss::MossOptions options;
  options.window_offset = 12.0;
  options.max_new_tokens = tokens;
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    const auto result = transcriber.Transcribe(samples, options, cancel);
    if (result.generated_token_count != tokens) state.SkipWithError("stopped early");
  }
  state.counters["peak_rss_mb"] = PeakResidentMegabytes();
}

// How BM_StoredType treats the stored bfloat16 weights.
enum class Treatment { kStored = 0, kWidened = 1, kProductWeightsStored = 2 };

// The heavy pieces on weights treated as range(0) says, outside the transcriber.
void BM_StoredType(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const auto treatment = static_cast<Treatment>(state.range(0));
  BenchModel& model = Directory();
  model.transcriber.reset();
  mx::clear_cache();
  const auto sizes = bench_moss::RealisticSizes();
  const auto config = qwen3_asr::ReadJson(model.dir / "config.json");
  auto weights = qwen3_asr::LoadSafetensors(model.dir);
  weights.erase("lm_head.weight");  // as the loader drops it
  if (treatment == Treatment::kWidened) {
    weights = qwen3_asr::WidenHalfPrecision(std::move(weights));
  } else if (treatment == Treatment::kProductWeightsStored) {
    weights = qwen3_asr::WidenAllButProductWeights(std::move(weights), config);
  }
  double weight_bytes = 0;
  for (auto& [name, value] : weights) {
    mx::eval(value);
    weight_bytes += static_cast<double>(value.nbytes());
  }
  const qwen3_asr::Checkpoint checkpoint(std::move(weights), config);
  const qwen3_asr::Qwen3Decoder decoder(checkpoint, "model.language_model",
                                        qwen3_asr::Qwen3DecoderConfig::FromJson(config["text_config"]));
  const mx::Dtype dtype = treatment == Treatment::kStored ? mx::bfloat16 : mx::float32;
  auto frames = mx::astype(test_support::RandomArray({1, 1500, sizes.d_model}, 3, 1.0f), dtype);
  std::vector<std::int32_t> ids(128);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(300 + 7 * i);
  auto prompt = decoder.EmbedTokens(mx::array(ids.data(), {1, 128}, mx::int32));
  mx::eval(frames, prompt);
  constexpr int kSteps = 16;

  double layer = 0, prefill = 0, decode = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    mx::eval(qwen3_asr::WhisperEncoderLayer(checkpoint, frames, "model.whisper_encoder.layers.0",
                                            sizes.encoder_heads));
    layer += Seconds(begin);

    begin = std::chrono::steady_clock::now();
    auto caches = decoder.NewCaches();
    auto current = mx::argmax(decoder.LastLogits(decoder.Forward(prompt, caches)));
    mx::eval(current);
    prefill += Seconds(begin);

    begin = std::chrono::steady_clock::now();
    DecodeSteps(decoder, current, caches, kSteps);
    decode += Seconds(begin);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["encoder_layer_s"] = layer / runs;
  state.counters["prefill_128_s"] = prefill / runs;
  state.counters["decode_tok_per_s"] = kSteps * runs / decode;
  state.counters["weight_MB"] = weight_bytes / 1e6;
}

void RegisterBenchmarks(bool long_runs) {
  benchmark::RegisterBenchmark("BM_StoredType", BM_StoredType)
      ->ArgNames({"treatment"})
      ->Arg(static_cast<int>(Treatment::kStored))
      ->Arg(static_cast<int>(Treatment::kWidened))
      ->Arg(static_cast<int>(Treatment::kProductWeightsStored))
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  auto* chunk = benchmark::RegisterBenchmark("BM_Chunk", BM_Chunk)
                    ->ArgNames({"seconds"})
                    ->Arg(30)
                    ->Iterations(1)
                    ->Unit(benchmark::kSecond)
                    ->UseRealTime();
  if (long_runs) chunk->Arg(300)->Arg(1200);
  benchmark::RegisterBenchmark("BM_RealtimeWindow", BM_RealtimeWindow)
      ->ArgNames({"ms", "tokens"})
      ->Args({4000, 128})
      ->Args({2500, 48})
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  bool long_runs = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--long") == 0) {
      long_runs = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RegisterBenchmarks(long_runs);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
