// The Cohere encoder-decoder with random float32 weights (the model keeps the stored type, and
// float32 is the fast path on this CPU). The encoder has the shape of a 0.6B FastConformer: 24
// layers of width 1024, 8 heads, feed-forward 4096, depthwise kernel 9, 256 subsampling channels,
// 128 mel bands. The decoder has width 1024, 8 layers, 8 heads, feed-forward 4096 and a
// vocabulary of 16,384; its 109 positions hold the 9-token prompt and 100 tokens. The
// end-of-text logit is pinned low, so each piece decodes exactly 100 tokens.
//
// BM_Encode reports the encoder seconds of a piece (features, subsampling, every layer, bridge)
// with MLX's peak memory and the process's peak resident size. Attention spans the whole piece,
// but its scores, position scores included, are formed a block of queries at a time, so memory
// grows linearly with the piece's length. BM_Decode reports decoder tokens per second on
// the 30-second piece's encoder output, greedy and pipelined as a transcription decodes, and the
// real-time factor of encoding and decoding that piece.
//
// BM_Transcribe10Min runs the transcriber over ten minutes of speech (two espeak-ng sentences
// repeated) with chunk_duration 30: the real-time factor of the whole transcription and its peak
// memory. BM_SegmentSpeech10Min finds the speech of the same ten minutes with the real Silero VAD
// model (.deps/silero-vad/model), as a transcription with a VAD directory does.
//
// The encoder lengths come from COHERE_BENCH_SECONDS (comma-separated seconds, default
// "10,30,60"); the whole table is "10,30,60,120,240,480", and "1200" is one piece of the
// transcriber's default chunk_duration (20 minutes, several minutes to encode).
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_memory.h"
#include "models/cohere_stt/model.h"
#include "models/cohere_stt/segments.h"
#include "models/cohere_stt/transcriber.h"
#include "models/silero_vad/detector.h"
#include "tests/support/cohere_dir.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

constexpr int kDecodedTokens = 100;
constexpr int kDecodePieceSeconds = 30;
constexpr int kPromptTokens = 9;
constexpr double kLongSeconds = 600.0;

test_support::CohereFixture BenchSizes() {
  test_support::CohereFixture f;
  f.feat_in = 128;
  f.subsampling_channels = 256;
  f.d_model = 1024;
  f.n_heads = 8;
  f.n_layers = 24;
  f.ff_expansion = 4;
  f.conv_kernel_size = 9;
  f.pos_emb_max_len = 5000;
  f.hidden_size = 1024;
  f.num_attention_heads = 8;
  f.num_layers = 8;
  f.max_sequence_length = kPromptTokens + kDecodedTokens;
  f.vocabulary = 16384;
  f.checkpoint_layout = false;
  f.seed = 1;
  return f;
}

struct Loaded {
  test_support::TempDir dir;
  double load_s = 0.0;
  double resident_bytes = 0.0;
  std::unique_ptr<cohere_stt::CohereTranscriber> transcriber;
  double encode_30s = 0.0;  // seconds to encode the decoding benchmark's piece
};

// The directory is written once and loaded; the folder goes when the process ends.
Loaded& Shared() {
  static Loaded loaded;
  static const bool ready = [] {
    {
      const test_support::CohereFixture fixture = BenchSizes();
      test_support::Tensors tensors = test_support::CohereTensors(fixture);
      // Random logits, except that end of text never wins.
      std::vector<float> bias =
          test_support::FloatValues(test_support::RandomArray({fixture.vocabulary}, 2, 1.0f));
      bias[test_support::CohereTokenId("<|endoftext|>")] = -1e4f;
      tensors.insert_or_assign("lm_head.bias", mx::array(bias.data(), {fixture.vocabulary}));
      test_support::WriteCohereDir(loaded.dir.path(), fixture, tensors);
    }
    mx::clear_cache();
    const auto start = Clock::now();
    loaded.transcriber = std::make_unique<cohere_stt::CohereTranscriber>(loaded.dir.path());
    loaded.load_s = std::chrono::duration<double>(Clock::now() - start).count();
    loaded.resident_bytes = bench_memory::StatusBytes("VmRSS");
    return true;
  }();
  (void)ready;
  return loaded;
}

std::vector<float> Samples(double seconds) {
  return test_support::FloatValues(
      test_support::RandomArray({static_cast<int>(seconds * 16000)}, 1, 0.1f));
}

void BM_Load(benchmark::State& state) {
  const Loaded& l = Shared();
  for (auto _ : state) state.SetIterationTime(l.load_s);
  state.counters["load_s"] = l.load_s;
  state.counters["resident_MB"] = l.resident_bytes / 1e6;
}

void BM_Encode(benchmark::State& state) {
  Loaded& l = Shared();
  const double seconds = static_cast<double>(state.range(0));
  const std::vector<float> samples = Samples(seconds);
  double encode_s = 0.0;
  for (auto _ : state) {
    mx::clear_cache();
    mx::reset_peak_memory();
    bench_memory::ResetResidentPeak();
    const auto start = Clock::now();
    const mx::array out = l.transcriber->model().Encode(samples);
    mx::eval(out);
    encode_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(encode_s);
    state.counters["frames"] = out.shape(1);
  }
  if (seconds == kDecodePieceSeconds) l.encode_30s = encode_s;
  state.counters["encode_s"] = encode_s;
  state.counters["mlx_peak_MB"] = static_cast<double>(mx::get_peak_memory()) / 1e6;
  state.counters["peak_resident_MB"] = bench_memory::StatusBytes("VmHWM") / 1e6;
}

// The prompt, then one token at a time: the next step is queued before the current token is read.
void BM_Decode(benchmark::State& state) {
  Loaded& l = Shared();
  const cohere_stt::CohereModel& model = l.transcriber->model();
  const auto encode_start = Clock::now();
  const mx::array memory = model.Encode(Samples(kDecodePieceSeconds));
  mx::eval(memory);
  if (l.encode_30s == 0.0) {
    l.encode_30s = std::chrono::duration<double>(Clock::now() - encode_start).count();
  }
  const std::vector<int> prompt = {2, 3, 4, 5, 5, 7, 9, 10, 11};
  double decode_s = 0.0;
  for (auto _ : state) {
    std::vector<cohere_stt::DecoderLayerCache> caches(model.config().num_layers);
    const auto start = Clock::now();
    int offset = static_cast<int>(prompt.size());
    mx::array next = mx::argmax(
        model.Decode(mx::array(prompt.data(), {1, offset}, mx::int32), 0, memory, caches), -1);
    mx::async_eval(next);
    for (int i = 0; i < kDecodedTokens; ++i) {
      const mx::array current = next;
      if (i + 1 < kDecodedTokens) {
        next = mx::argmax(model.Decode(mx::reshape(current, {1, 1}), offset, memory, caches), -1);
        mx::async_eval(next);
      }
      if (current.item<std::uint32_t>() == 1) state.SkipWithError("end of text was decoded");
      ++offset;
    }
    decode_s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(decode_s);
  }
  state.counters["tokens_per_s"] = kDecodedTokens / decode_s;
  state.counters["encode_s"] = l.encode_30s;
  state.counters["rtf_30s"] = (l.encode_30s + decode_s) / kDecodePieceSeconds;
}

// Ten minutes of the two sentences of the segmentation tests (1 s of silence around, 1.5 s
// between), repeated.
const std::vector<float>& LongRecording() {
  static const std::vector<float> samples = [] {
    test_support::TempDir dir;
    test_support::RunPython("tests/models/cohere_stt/speech_recording.py", {dir.path().string()});
    const std::string bytes = test_support::ReadFile(dir.path() / "speech.f32");
    std::vector<float> speech(bytes.size() / sizeof(float));
    std::memcpy(speech.data(), bytes.data(), speech.size() * sizeof(float));
    std::vector<float> out(static_cast<std::size_t>(kLongSeconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = speech[i % speech.size()];
    return out;
  }();
  return samples;
}

void BM_Transcribe10Min(benchmark::State& state) {
  Loaded& l = Shared();
  const std::vector<float>& samples = LongRecording();
  cohere_stt::CohereOptions options;
  options.chunk_duration = 30.0f;
  options.max_new_tokens = 1 << 30;  // each piece stops at its 100 tokens
  const std::atomic<bool> cancel{false};
  double seconds = 0.0;
  int tokens = 0;
  for (auto _ : state) {
    mx::clear_cache();
    mx::reset_peak_memory();
    bench_memory::ResetResidentPeak();
    const auto start = Clock::now();
    tokens = l.transcriber->Transcribe(samples, options, cancel).generated_token_count;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["seconds"] = seconds;
  state.counters["rtf"] = seconds / kLongSeconds;
  state.counters["pieces"] = tokens / kDecodedTokens;
  state.counters["mlx_peak_MB"] = static_cast<double>(mx::get_peak_memory()) / 1e6;
  state.counters["peak_resident_MB"] = bench_memory::StatusBytes("VmHWM") / 1e6;
}

void BM_SegmentSpeech10Min(benchmark::State& state) {
  const silero_vad::SileroVAD vad(std::filesystem::path(PROJECT_SOURCE_DIR) /
                                  ".deps/silero-vad/model");
  const std::vector<float>& samples = LongRecording();
  const silero_vad::SpeechSegmentConfig config{0.5f, 250, 100, 30, 0.5f, 30.0f};
  double seconds = 0.0;
  std::size_t ranges = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    ranges = silero_vad::SegmentSpeech(vad, samples, config).size();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["seconds"] = seconds;
  state.counters["rtf"] = seconds / kLongSeconds;
  state.counters["ranges"] = static_cast<double>(ranges);
}

std::vector<long> Lengths() {
  const char* listed = std::getenv("COHERE_BENCH_SECONDS");
  std::stringstream text(listed != nullptr ? listed : "10,30,60");
  std::vector<long> lengths;
  for (std::string item; std::getline(text, item, ',');) lengths.push_back(std::stol(item));
  return lengths;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_Load", BM_Load)->Iterations(1)->UseManualTime();
  for (long seconds : Lengths()) {
    benchmark::RegisterBenchmark("BM_Encode", BM_Encode)
        ->Arg(seconds)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::RegisterBenchmark("BM_Decode", BM_Decode)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_Transcribe10Min", BM_Transcribe10Min)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("BM_SegmentSpeech10Min", BM_SegmentSpeech10Min)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
