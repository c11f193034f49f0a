// The three command-line tools as whole commands beside the library calls they make, on the same
// audio: silero_vad_tool on ten minutes with the real model, sortformer_tool on a minute with a
// default-size Sortformer of random weights, qwen3_asr_stt on a minute at the size of
// qwen3_asr_bench (Qwen3-ASR-0.6B shapes, bfloat16 random weights, 100 decoded tokens), once
// with one file and once with ten.
//
// Reported: real-time factor (wall time / audio time; a command's includes loading the model),
// wall seconds, and peak memory: a command's peak resident set (from wait4), a library call's
// peak of MLX arrays.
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
#include "core/qwen3_asr_transcriber.h"
#include "models/silero_vad/detector.h"
#include "models/sortformer/model.h"
#include "models/sortformer/streaming.h"
#include "tests/support/qwen3_asr_dir.h"
#include "tests/support/sortformer_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

// The real Silero model that both the tool and the library benchmark load. PROJECT_SOURCE_DIR is a
// string literal joined to the suffix at compile time.
const std::filesystem::path kSileroModel = PROJECT_SOURCE_DIR "/.deps/silero-vad/model";
// Used both as the tool's --max-new-tokens and as the library's max_new_tokens, so the two runs
// decode the same length. BM_Qwen3AsrLibrary treats any other count as stopping early.
constexpr int kDecodeTokens = 100;

using bench_support::CommandRun;
using bench_support::RunCommand;

// A command's real-time factor covers its whole run, model loading included. For example, 30 s of
// wall time over 600 s of audio gives rtf 0.05.
void ReportCommand(benchmark::State& state, const CommandRun& run, double audio_seconds) {
  state.counters["rtf"] = run.seconds / audio_seconds;
  state.counters["wall_s"] = run.seconds;
  state.counters["peak_rss_mb"] = run.peak_rss_mb;
}

// The peak of MLX arrays counted since the caller's last reset_peak_memory. Each library benchmark
// resets after loading its model, so loading's transient peak is left out while the weights it
// holds still count.
void ReportLibrary(benchmark::State& state, double seconds, double audio_seconds) {
  state.counters["rtf"] = seconds / audio_seconds;
  state.counters["wall_s"] = seconds;
  state.counters["peak_array_mb"] = static_cast<double>(mx::get_peak_memory()) / (1 << 20);
}

// ---- silero_vad_tool: ten minutes, real model ----

constexpr double kVadSeconds = 600.0;

// Ten minutes of speech-like samples and the WAV file written from them, in a temporary folder.
struct VadAudio {
  test_support::TempDir dir;
  std::vector<float> samples = test_support::Speechlike(kVadSeconds);
  // Members initialise in declaration order, so dir and samples exist before this writes one into
  // the other.
  std::string wav = dir.Write("talk.wav", test_support::WavBytes(samples)).string();
};

// Made on first call and kept for the whole run, so the tool and library benchmarks read the same
// audio.
const VadAudio& Vad() {
  static const VadAudio audio;
  return audio;
}

void BM_SileroVadTool(benchmark::State& state) {
  const auto& audio = Vad();
  for (auto _ : state) {
    // SILERO_VAD_TOOL is the path handed to posix_spawn, which does not search PATH. Output goes
    // to a folder beside the WAV.
    const auto run = RunCommand(SILERO_VAD_TOOL, {"--model-path", kSileroModel.string(), "--out",
                                                  (audio.dir.path() / "out").string(), audio.wav});
    ReportCommand(state, run, kVadSeconds);
  }
}

// What the tool computes per file: the stream of whole chunks and the whole-signal values.
void BM_SileroVadLibrary(benchmark::State& state) {
  const auto& audio = Vad();
  // Loaded before the peak reset, so only the streaming work and the weights already held count.
  const silero_vad::SileroVAD model(kSileroModel);
  mx::reset_peak_memory();
  for (auto _ : state) {
    const auto start = Clock::now();
    silero_vad::StreamState stream;
    // Only whole chunks are streamed. A tail shorter than kChunkSamples stays out of the stream
    // but is part of the whole-signal pass below.
    const std::size_t chunks = audio.samples.size() / silero_vad::kChunkSamples;
    // Batches of up to 256 chunks; the last one takes what is left, chunks - first.
    for (std::size_t first = 0; first < chunks; first += 256) {
      benchmark::DoNotOptimize(
          model.FeedChunks(audio.samples.data() + first * silero_vad::kChunkSamples,
                           std::min<std::size_t>(256, chunks - first), stream));
    }
    benchmark::DoNotOptimize(model.PredictProbabilities(audio.samples));
    ReportLibrary(state, bench_support::Seconds(start), kVadSeconds);
  }
}

// One iteration each, timed by the wall clock since MLX works on its own threads.
BENCHMARK(BM_SileroVadTool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SileroVadLibrary)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- sortformer_tool: one minute, default size, random weights ----

constexpr double kDiarizationSeconds = 60.0;

struct SortformerSetup {
  test_support::TempDir dir;
  std::vector<float> samples = test_support::Speechlike(kDiarizationSeconds);
  std::string wav;
  // Writes a model folder with random weights. The fields below override those of
  // DefaultCacheSortformer.
  SortformerSetup() {
    // The configuration's own defaults: FastConformer 512 x 18, transformer 192 x 18, 80 bands.
    test_support::SortformerFixture fixture = test_support::DefaultCacheSortformer();
    fixture.feature_size = 80;
    fixture.hidden_size = 512;
    fixture.num_hidden_layers = 18;
    fixture.num_attention_heads = 8;
    fixture.intermediate_size = 2048;
    fixture.conv_kernel_size = 9;
    fixture.subsampling_conv_channels = 256;
    fixture.d_model = 192;
    fixture.encoder_layers = 18;
    fixture.encoder_attention_heads = 8;
    fixture.encoder_ffn_dim = 768;
    // The model gets a subfolder of its own, the folder the tool and the library both load.
    test_support::WriteSortformerDir(dir.path() / "model", fixture);
    wav = dir.Write("talk.wav", test_support::WavBytes(samples)).string();
  }
};

const SortformerSetup& Sortformer() {
  static const SortformerSetup setup;
  return setup;
}

void BM_SortformerTool(benchmark::State& state) {
  const auto& setup = Sortformer();
  for (auto _ : state) {
    const auto run =
        RunCommand(SORTFORMER_TOOL, {"--model-path", (setup.dir.path() / "model").string(), "--out",
                                     (setup.dir.path() / "out").string(), setup.wav});
    ReportCommand(state, run, kDiarizationSeconds);
  }
}

// The feeds the tool makes of the file, through Feed.
void BM_SortformerLibrary(benchmark::State& state) {
  const auto& setup = Sortformer();
  const sortformer::SortformerModel model(setup.dir.path() / "model");
  // The feed plan is derived from the model's configuration, so the library splits the minute as
  // the tool does.
  const auto feeds = sortformer::PlanFileFeeds(model.config());
  const sortformer::FeedOptions options;
  mx::reset_peak_memory();
  for (auto _ : state) {
    const auto start = Clock::now();
    // A fresh streaming state each iteration, so no state carries over between runs.
    auto stream = model.InitStreamingState();
    // Steps feed_samples at a time; the last piece holds whatever remains.
    for (std::size_t at = 0; at < setup.samples.size(); at += feeds.feed_samples) {
      const auto end = std::min(setup.samples.size(), at + feeds.feed_samples);
      std::vector<float> piece(setup.samples.begin() + at, setup.samples.begin() + end);
      // Only a piece shorter than one frame is zero-padded, up to frame_samples. A shorter final
      // remainder that is still at least one frame long is fed as it is.
      if (piece.size() < static_cast<std::size_t>(feeds.frame_samples)) {
        piece.resize(feeds.frame_samples, 0.0f);
      }
      benchmark::DoNotOptimize(model.Feed(piece, stream, options));
    }
    ReportLibrary(state, bench_support::Seconds(start), kDiarizationSeconds);
  }
}

BENCHMARK(BM_SortformerTool)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SortformerLibrary)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- qwen3_asr_stt: one minute, Qwen3-ASR-0.6B shapes ----

constexpr double kTranscriptionSeconds = 60.0;

struct Qwen3Setup {
  test_support::TempDir dir;
  std::vector<float> samples = test_support::Speechlike(kTranscriptionSeconds);
  std::string wav;
  Qwen3Setup() {
    // Random bfloat16 weights at Qwen3-ASR-0.6B sizes from a fixed seed, so every run writes the
    // same model.
    const auto sizes = test_support::Qwen3Asr06BSizes();
    auto tensors = test_support::RandomQwen3AsrTensors(sizes, /*seed=*/1, mx::bfloat16);
    test_support::SilenceStopTokens(tensors, sizes);
    test_support::WriteQwen3AsrTokenizer(dir.path() / "model");
    test_support::WriteQwen3AsrWeights(dir.path() / "model", sizes, std::move(tensors),
                                       test_support::Qwen3AsrStorage::kPlain);
    // Releases MLX's cached buffers from building and writing the weights before anything is
    // measured.
    mx::clear_cache();
    wav = dir.Write("talk.wav", test_support::WavBytes(samples)).string();
  }
};

const Qwen3Setup& Qwen3() {
  static const Qwen3Setup setup;
  return setup;
}

void BM_Qwen3AsrStt(benchmark::State& state) {
  const auto& setup = Qwen3();
  // The same WAV is passed once per file, so the audio time is files times 60 s. For example, 10
  // files give 600 s as the rtf denominator.
  const auto files = static_cast<int>(state.range(0));
  std::vector<std::string> arguments = {"--model-path", (setup.dir.path() / "model").string(),
                                        "--max-new-tokens", std::to_string(kDecodeTokens)};
  for (int i = 0; i < files; ++i) arguments.push_back(setup.wav);
  for (auto _ : state) {
    ReportCommand(state, RunCommand(QWEN3_ASR_STT, arguments), files * kTranscriptionSeconds);
  }
}

void BM_Qwen3AsrLibrary(benchmark::State& state) {
  qwen3_asr::PrepareArrayRuntime();
  const auto& setup = Qwen3();
  const qwen3_asr::Qwen3ASRTranscriber transcriber(setup.dir.path() / "model");
  qwen3_asr::TranscriptionOptions options;
  options.max_new_tokens = kDecodeTokens;
  // Never set, so Transcribe is never cancelled from here.
  const std::atomic<bool> cancel{false};
  // Drops the cache left by loading and restarts the peak, so the reported peak is that of
  // transcription with the weights held.
  mx::clear_cache();
  mx::reset_peak_memory();
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = transcriber.Transcribe(setup.samples, options, cancel);
    // A shorter decode would not match the command's 100 tokens, so it is marked as an error. Its
    // counters are still reported.
    if (result.generated_token_count != kDecodeTokens) state.SkipWithError("stopped early");
    ReportLibrary(state, bench_support::Seconds(start), kTranscriptionSeconds);
  }
}

// Arguments 1 and 10 appear as files:1 and files:10 in the report.
BENCHMARK(BM_Qwen3AsrStt)
    ->ArgName("files")
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_Qwen3AsrLibrary)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
