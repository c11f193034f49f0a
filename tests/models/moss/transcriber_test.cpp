/*
 * Tests MossTranscriber on tiny deterministic models written by the test support code, whose next
 * token is looked up in a successor table, so each answer is known in advance. Transcribe takes
 * samples, MossOptions and a cancel flag, and returns text, parsed segments, the generated token
 * count and a finish reason. Bad requests throw std::invalid_argument. The cases cover budgets,
 * prompt templates, realtime window offsets, stop tokens and loops, cancellation, chunking of long
 * audio, 4-bit weights and an incomplete checkpoint.
 */
#include "models/moss/transcriber.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qwen3_asr_transcriber.h"
#include "tests/models/moss/expect_segments.h"
#include "tests/support/moss_dir.h"
#include "tests/support/temp_dir.h"

namespace moss {
namespace {

using qwen3_asr::FinishReason;
using qwen3_asr::SpeakerSegment;
using qwen3_asr::TranscriptionCancelled;

// The answer kTaggedSuccessors produce at offset zero: ten tokens, two speaker segments.
const std::string kTagged = "[0.00][S01] hello world[1.20][1.5][S02] hi there[2.00]";

std::vector<float> Silence(double seconds) {
  // Converts at 16,000 samples to the second, truncated toward zero.
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

// One deterministic model per successor table, written and loaded once for the suite.
const MossTranscriber& Model(const std::map<std::string, std::string>& successors) {
  struct Loaded {
    test_support::TempDir dir;
    std::unique_ptr<MossTranscriber> transcriber;
  };
  // Keyed by the successor table itself. Each entry keeps its directory alive alongside the
  // transcriber that loaded it, for the rest of the process.
  static std::map<std::map<std::string, std::string>, std::unique_ptr<Loaded>> models;
  auto& slot = models[successors];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    test_support::WriteDeterministicMoss(slot->dir.path(), successors);
    slot->transcriber = std::make_unique<MossTranscriber>(slot->dir.path());
  }
  return *slot->transcriber;
}

// " hello world hello world ...": never ends by itself.
const std::map<std::string, std::string> kEndless = {
    {"Ċ", "Ġhello"}, {"Ġhello", "Ġworld"}, {"Ġworld", "Ġhello"}};
// An end of text in the middle of a segment.
const std::map<std::string, std::string> kEndOfText = {
    {"Ċ", "[0.00]"},        {"[0.00]", "[S01]"},         {"[S01]", "Ġhello"},
    {"Ġhello", "<|endoftext|>"}, {"<|endoftext|>", "Ġworld"}, {"Ġworld", "[1.20]"}};

TEST(MossTranscriber, TranscribesTheKnownAnswer) {
  const auto& transcriber = Model(test_support::kTaggedSuccessors);
  // A template ending in " hi" continues with " there[2.00]": no whole segment.
  const std::string partial = "<|im_start|><|audio_pad|> hi";
  struct Case {
    const char* name;
    std::size_t samples;
    MossOptions options;
    std::string text;
    int tokens;
    FinishReason finish;
    std::vector<ExpectedSegment> segments;
  };
  // A realtime window at 10 s with a 100-token budget.
  MossOptions window;
  window.window_offset = 10.0;
  window.max_new_tokens = 100;
  MossOptions partial_window = window;
  partial_window.prompt = partial;
  MossOptions negative;
  negative.max_new_tokens = -3;
  MossOptions short_budget;
  short_budget.max_new_tokens = 3;
  MossOptions partial_prompt;
  partial_prompt.prompt = partial;
  // In "fallback after the zero fill", 8,000 samples (0.5 s) count as a full second in the
  // fallback, while the realtime window keeps its true 0.5 s and ends at 10.5. A negative budget
  // generates nothing and finishes for length. A budget of 3 stops after "[0.00][S01] hello" with
  // no closed segment, so the fallback spans the whole 3 s.
  const Case cases[] = {
      {"3 s", 48000, {}, kTagged, 10, FinishReason::kStop,
       {{0.0, 1.2, "S01", "hello world"}, {1.5, 2.0, "S02", "hi there"}}},
      {"fallback after the zero fill", 8000, partial_prompt, "there[2.00]", 2, FinishReason::kStop,
       {{0.0, 1.0, "", "there[2.00]"}}},
      {"negative budget", 8000, negative, "", 0, FinishReason::kLength, {{0.0, 1.0, "", ""}}},
      {"budget reached", 48000, short_budget, "[0.00][S01] hello", 3, FinishReason::kLength,
       {{0.0, 3.0, "", "[0.00][S01] hello"}}},
      {"realtime window", 8000, window,
       "[10.00][S01] hello world[11.20][11.50][S02] hi there[12.00]", 10, FinishReason::kStop,
       {{10.0, 11.2, "S01", "hello world"}, {11.5, 12.0, "S02", "hi there"}}},
      {"realtime window without zero fill", 8000, partial_window, "there[12.00]", 2,
       FinishReason::kStop, {{10.0, 10.5, "", "there[2.00]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    const auto result =
        transcriber.Transcribe(std::vector<float>(c.samples, 0.0f), c.options, cancel);
    // A fallback keeps the text as the model wrote it, so the window's segment says "[2.00]" where
    // the text says "[12.00]".
    EXPECT_EQ(result.text, c.text);
    // No case sets a language on the result.
    EXPECT_FALSE(result.language.has_value());
    EXPECT_EQ(result.generated_token_count, c.tokens);
    EXPECT_EQ(result.finish_reason, c.finish);
    ExpectSegments(result.segments, c.segments);
  }
}

TEST(MossTranscriber, RefusesBadRequests) {
  const auto& transcriber = Model(test_support::kTaggedSuccessors);
  struct Case {
    const char* name;
    std::size_t samples;
    MossOptions options;
    const char* message;
  };
  MossOptions window;
  window.window_offset = 1.0;
  MossOptions window_zero = window;
  window_zero.max_new_tokens = 0;
  MossOptions window_negative = window;
  window_negative.max_new_tokens = -1;
  MossOptions too_many;
  too_many.max_new_tokens = qwen3_asr::kMaxNewTokensLimit + 1;
  MossOptions two_pads;
  two_pads.prompt = "<|audio_pad|>x<|audio_pad|>";
  // A window_offset demands a positive max_new_tokens; 0 and negative values count as missing.
  const Case cases[] = {
      {"no samples", 0, {}, "audio must contain at least one sample"},
      {"window without budget", 8000, window, "a realtime window needs max_new_tokens"},
      {"window with budget 0", 8000, window_zero, "a realtime window needs max_new_tokens"},
      {"window with negative budget", 8000, window_negative,
       "a realtime window needs max_new_tokens"},
      {"budget above the context", 8000, too_many, "max_new_tokens must be at most 65536, got 65537"},
      {"two placeholders", 8000, two_pads, "prompt must carry at most one <|audio_pad|> placeholder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    try {
      transcriber.Transcribe(std::vector<float>(c.samples, 0.0f), c.options, cancel);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// The audio tokens counted without features are those of the features, window by window.
TEST(MossTranscriber, CountsAudioTokensAsTheFeaturesHoldThem) {
  const auto& model = Model(test_support::kTaggedSuccessors).model();
  // Counts from a single sample to a million, straddling 480,000 samples (30 s).
  for (const int count : {1, 16000, 479999, 480000, 480001, 1000000}) {
    SCOPED_TRACE(count);
    const std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
    EXPECT_EQ(AudioTokenCount(count, model.audio_merge_size()),
              model.ChunkFeatures(samples.data(), count).total_tokens);
  }
}

// The longest chunk's whole prompt decides: the last position free is accepted, a full context
// refused, for uploads and for one realtime window, before anything is encoded.
TEST(MossTranscriber, RefusesAPromptThatLeavesNoRoomForAnAnswer) {
  const auto& transcriber = Model(test_support::kTaggedSuccessors);
  const std::vector<float> samples = Silence(2.0);
  const auto positions = [&](int words) {
    std::string prompt;
    for (int i = 0; i < words; ++i) prompt += " hello";
    MossOptions options;
    options.prompt = prompt;
    // The audio token count of the 2 s of silence, 32,000 samples.
    const int audio = AudioTokenCount(32000, transcriber.model().audio_merge_size());
    return std::pair{transcriber.PromptIds(audio, prompt).size(), options};
  };
  // One token per word, so the word count that leaves one position free follows.
  ASSERT_EQ(positions(101).first, positions(100).first + 1);
  // If 100 words take P positions and each word adds one, then 100 + (65,535 − P) words take
  // exactly 65,535, leaving the last position free; one word more fills the context.
  const int fitting = 100 + static_cast<int>(65535 - positions(100).first);
  const auto [last_free, fits] = positions(fitting);
  ASSERT_EQ(last_free, 65535u);
  auto [full, too_long] = positions(fitting + 1);
  ASSERT_EQ(full, 65536u);

  // CheckContext accepts a prompt that leaves a single free position.
  EXPECT_NO_THROW(transcriber.CheckContext(samples, fits));
  const std::string no_room =
      "prompt and audio take 65536 positions, leaving no room for an answer in the model's "
      "context of 65536";
  MossOptions window = too_long;
  window.window_offset = 3.0;
  window.max_new_tokens = 16;
  // The same full prompt is refused for an upload and for a realtime window with a budget of 16,
  // by CheckContext and Transcribe alike, with the same message.
  for (const MossOptions& options : {too_long, window}) {
    SCOPED_TRACE(options.window_offset ? "window" : "upload");
    std::atomic<bool> cancel{false};
    try {
      transcriber.CheckContext(samples, options);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), no_room);
    }
    try {
      transcriber.Transcribe(samples, options, cancel);
      ADD_FAILURE() << "transcribed";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), no_room);
    }
  }
}

TEST(MossTranscriber, AutomaticBudgetGrowsWithTheAudio) {
  // kEndless never stops, so generation runs until the budget and finishes for length.
  const auto& transcriber = Model(kEndless);
  struct Case {
    double seconds;
    int budget;
  };
  for (const auto& c : {Case{1.0, 256}, Case{10.0, 344}}) {
    SCOPED_TRACE(c.seconds);
    for (const bool zero : {false, true}) {
      MossOptions options;
      // A budget of 0 counts as unset: both pick the automatic budget, 256 tokens for 1 s and 344
      // for 10 s.
      if (zero) options.max_new_tokens = 0;
      std::atomic<bool> cancel{false};
      const auto result = transcriber.Transcribe(Silence(c.seconds), options, cancel);
      EXPECT_EQ(result.generated_token_count, c.budget);
      EXPECT_EQ(result.finish_reason, FinishReason::kLength);
    }
  }
}

TEST(MossTranscriber, StopTokensAndTokenLoops) {
  struct Case {
    const char* name;
    const std::map<std::string, std::string>* successors;
    bool stop_at_end_of_text;
    bool stop_on_token_loop;
    std::string text;
    int tokens;
    FinishReason finish;
  };
  std::string loop;
  for (int i = 0; i < 12; ++i) loop += " hello world";
  // Without stop_at_end_of_text, the end-of-text token is counted among the 6 tokens but left out
  // of the text, and decoding ends after "[1.20]". With it, decoding stops at that token, counting
  // only the 3 before it. The loop case stops after 24 tokens, twelve " hello world" pairs, with
  // the first space dropped from the text.
  const Case cases[] = {
      {"end of text generated and left out", &kEndOfText, false, false,
       "[0.00][S01] hello world[1.20]", 6, FinishReason::kStop},
      {"end of text stops", &kEndOfText, true, false, "[0.00][S01] hello", 3, FinishReason::kStop},
      {"token loop keeps its token", &kEndless, false, true, loop.substr(1), 24,
       FinishReason::kStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MossOptions options;
    options.stop_at_end_of_text = c.stop_at_end_of_text;
    options.stop_on_token_loop = c.stop_on_token_loop;
    std::atomic<bool> cancel{false};
    const auto result = Model(*c.successors).Transcribe(Silence(2.0), options, cancel);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.generated_token_count, c.tokens);
    EXPECT_EQ(result.finish_reason, c.finish);
  }
}

TEST(MossTranscriber, CancelsBeforePrefillAndDuringDecoding) {
  const auto& transcriber = Model(kEndless);
  std::atomic<bool> cancelled{true};
  // A flag that is already set throws before any decoding starts.
  EXPECT_THROW(transcriber.Transcribe(Silence(1.0), {}, cancelled), TranscriptionCancelled);

  MossOptions options;
  // The largest budget with the endless table leaves only the flag, set after 300 ms, to end
  // decoding early; the ten-second bound checks that it does.
  options.max_new_tokens = qwen3_asr::kMaxNewTokensLimit;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(transcriber.Transcribe(Silence(1.0), options, cancel), TranscriptionCancelled);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

// 19,200,002 samples of silence are two chunks: the first window of the search region wins,
// so the second chunk starts at 19,120,800 samples (1195.05 s).
TEST(MossTranscriber, LongRecordingsAreTranscribedChunkByChunk) {
  const auto& transcriber = Model(test_support::kTaggedSuccessors);
  std::atomic<bool> cancel{false};
  const auto result =
      transcriber.Transcribe(std::vector<float>(19200002, 0.0f), MossOptions{}, cancel);
  EXPECT_EQ(result.text, kTagged + "\n[1195.05][S01] hello world[1196.25][1196.55][S02] hi there[1197.05]");
  // Ten tokens per chunk.
  EXPECT_EQ(result.generated_token_count, 20);
  EXPECT_EQ(result.finish_reason, FinishReason::kStop);
  // The start, 19,120,800 / 16,000 = 1195.05 s, is computed in float and then widened to double.
  const double start = static_cast<double>(19120800.0f / 16000.0f);
  ExpectSegments(result.segments, {{0.0, 1.2, "S01", "hello world"},
                                   {1.5, 2.0, "S02", "hi there"},
                                   {start, start + 1.2, "S01", "hello world"},
                                   {start + 1.5, start + 2.0, "S02", "hi there"}});
}

// The 4-bit model against a plain one that holds its weights dequantized: the same audio rows
// within float rounding, and the same answer token for token.
TEST(MossTranscriber, QuantizedModelAnswersAsItsDequantizedWeights) {
  namespace mx = mlx::core;
  const test_support::MossSizes sizes;
  const test_support::Tensors tensors = test_support::RandomMossTensors(sizes, 1);
  test_support::Tensors dequantized = tensors;
  const auto stems = test_support::MossLinearStems(sizes);
  // Quantizing the copy and dequantizing it back gives plain weights equal to the values the 4-bit
  // checkpoint stands for.
  test_support::QuantizeStems(dequantized, stems, /*group_size=*/64, /*bits=*/4);
  for (const auto& stem : stems) {
    dequantized.insert_or_assign(
        stem + ".weight",
        mx::dequantize(dequantized.at(stem + ".weight"), dequantized.at(stem + ".scales"),
                       dequantized.at(stem + ".biases"), /*group_size=*/64, /*bits=*/4));
    dequantized.erase(stem + ".scales");
    dequantized.erase(stem + ".biases");
  }
  test_support::TempDir quantized_dir;
  test_support::TempDir plain_dir;
  test_support::WriteMossTokenizer(quantized_dir.path());
  test_support::WriteMossTokenizer(plain_dir.path());
  test_support::WriteMossWeights(quantized_dir.path(), sizes, test_support::MossConfig(sizes),
                                 tensors, test_support::MossStorage::kQuantized4Bit);
  test_support::WriteMossWeights(plain_dir.path(), sizes, test_support::MossConfig(sizes),
                                 dequantized, test_support::MossStorage::kPlain);
  const MossTranscriber four_bit(quantized_dir.path());
  const MossTranscriber plain(plain_dir.path());

  // 1.5 s of a sine wave, so the encoder sees something other than silence.
  std::vector<float> samples(24000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  }
  // Both encoders get the same features, computed once by the plain model.
  const ChunkAudio audio = plain.model().ChunkFeatures(samples.data(), 24000);
  const mx::array expected = plain.model().EncodeAudio(audio.features, audio.window_tokens);
  const mx::array actual = four_bit.model().EncodeAudio(audio.features, audio.window_tokens);
  ASSERT_EQ(actual.shape(), expected.shape());
  // Compared in float32, within rtol 1e-4 and atol 1e-5.
  EXPECT_TRUE(mx::allclose(mx::astype(actual, mx::float32), mx::astype(expected, mx::float32),
                           /*rtol=*/1e-4, /*atol=*/1e-5)
                  .item<bool>());

  MossOptions options;
  options.max_new_tokens = 8;
  std::atomic<bool> cancel{false};
  const auto answer = four_bit.Transcribe(samples, options, cancel);
  const auto reference = plain.Transcribe(samples, options, cancel);
  // At least one token must be generated, so the token-by-token comparison is not empty.
  EXPECT_GT(answer.generated_token_count, 0);
  EXPECT_EQ(answer.generated_token_count, reference.generated_token_count);
  EXPECT_EQ(answer.text, reference.text);
  EXPECT_EQ(answer.finish_reason, reference.finish_reason);
}

TEST(MossTranscriber, MissingTensorsFailTheFirstRequest) {
  MossOptions options;
  options.max_new_tokens = 8;
  std::atomic<bool> cancel{false};

  test_support::TempDir missing;
  test_support::MossSizes sizes;
  auto tensors = test_support::RandomMossTensors(sizes, 1);
  // The checkpoint lacks one adaptor weight.
  tensors.erase("model.vq_adaptor.layers.2.weight");
  test_support::WriteMossTokenizer(missing.path());
  test_support::WriteMossWeights(missing.path(), sizes, test_support::MossConfig(sizes),
                                 std::move(tensors), test_support::MossStorage::kPlain);
  // Loading succeeds; the missing tensor is reported only by the first Transcribe, as a
  // std::runtime_error naming it.
  MossTranscriber incomplete(missing.path());
  try {
    incomplete.Transcribe(Silence(1.0), options, cancel);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "checkpoint is missing model.vq_adaptor.layers.2.weight");
  }
}

}  // namespace
}  // namespace moss
