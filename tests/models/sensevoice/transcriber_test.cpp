/*
 * Tests the SenseVoice transcriber and the detail helpers it builds on. Those helpers turn chunk
 * seconds into sample counts, map a language option to a query id, cut VAD ranges into overlapping
 * windows, vote one language over windows and merge the texts of neighbouring windows. End-to-end
 * Transcribe runs use fixture models, often ones built by ConstantTokenSenseVoice. Some runs go
 * without a VAD on the whole recording, others with the Silero VAD model from the project's
 * dependency folder. Speech audio comes from a Python script, and cancellation is checked both
 * before any pass and inside a single pass.
 */
#include "models/sensevoice/transcriber.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "models/sensevoice/transcriber_detail.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/sensevoice_dir.h"
#include "tests/support/temp_dir.h"

namespace sensevoice {
namespace {

namespace mx = mlx::core;
using detail::LanguageQueryId;
using detail::Merge;
using detail::SpeechWindows;
using detail::VoteLanguage;
using test_support::SenseVoiceFixture;
using Windows = std::vector<std::pair<std::size_t, std::size_t>>;

const std::filesystem::path kSileroVad = PROJECT_SOURCE_DIR "/.deps/silero-vad/model";
// A flag that stays false, passed wherever a test expects the transcription to run to the end.
const std::atomic<bool> kNeverCancelled{false};

// Gives the same pseudo-random samples for a given seed on every run.
std::vector<float> Noise(int samples, std::uint64_t seed) {
  return test_support::FloatValues(test_support::RandomArray({samples}, seed, 0.2f));
}

// Two sentences spoken by espeak-ng, with a second of silence between them.
std::vector<float> Speech(const test_support::TempDir& dir) {
  // The script writes the audio to a .npy file in the test's directory, which is loaded and
  // flattened to floats.
  const auto file = dir.path() / "speech.npy";
  test_support::RunPython("tests/models/sensevoice/features_reference.py",
                          {"speech", file.string()});
  return test_support::FloatValues(mx::load(file.string()));
}

TEST(ChunkSampleCounts, TruncatesSecondsAndRefusesWhatCannotBeCut) {
  // At 16000 samples per second, 30 s is 480000 samples and 2 s is 32000.
  EXPECT_EQ(ChunkSampleCounts(30, 2), (std::pair<std::size_t, std::size_t>{480000, 32000}));
  // 0.0001 s is 1.6 samples, which truncates to 1.
  EXPECT_EQ(ChunkSampleCounts(0.0001, 0), (std::pair<std::size_t, std::size_t>{1, 0}));
  // Seconds beyond the range of a size saturate.
  EXPECT_EQ(ChunkSampleCounts(3e38, 0),
            (std::pair<std::size_t, std::size_t>{std::numeric_limits<std::size_t>::max(), 0}));
  // 1.00003 s is 16000.48 samples and 0.99999 s is 15999.84; both truncate instead of rounding.
  EXPECT_EQ(ChunkSampleCounts(1.00003, 0.99999),
            (std::pair<std::size_t, std::size_t>{16000, 15999}));
  const std::string chunk = "a chunk must hold a sample and its overlap must be nonnegative";
  const std::string overlap = "the overlap must be shorter than a chunk";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double huge = std::numeric_limits<double>::max();
  struct Case {
    double chunk_s;
    double overlap_s;
    std::string message;
  };
  // 0.00005 s is 0.8 samples, which truncates to zero and is refused like 0 s; NaN in either
  // argument fails the chunk check, and an overlap equal to or longer than the chunk fails the
  // second check.
  for (const Case& c :
       {Case{0.00005, 0, chunk}, Case{0, 0, chunk}, Case{10, -0.5, chunk}, Case{nan, 0, chunk},
        Case{10, nan, chunk}, Case{-1, 0, chunk}, Case{10, 10, overlap}, Case{1, 1, overlap},
        Case{1, 2, overlap}, Case{10, huge, overlap}}) {
    SCOPED_TRACE(std::to_string(c.chunk_s) + " " + std::to_string(c.overlap_s));
    try {
      ChunkSampleCounts(c.chunk_s, c.overlap_s);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The message is compared exactly, so each case also shows which of the two checks refused
      // it.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(LanguageQueryId, TrimsAndLowersAKnownLanguage) {
  // Absent, empty, auto and unsupported codes such as fr or en-US all map to query 0, while known
  // codes are trimmed and compared without regard to case, the multibyte prefix of the last case
  // included.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 0}, {"", 0},          {"auto", 0},          {"Auto", 0},    {"fr", 0},
      {"en-US", 0},      {"zh", 3},        {" EN ", 4},          {"\nyue\t", 7}, {"Ja", 11},
      {"KO", 12},        {"nospeech", 13}, {"\xE3\x80\x80zh", 3}};
  for (const auto& [language, id] : cases) {
    SCOPED_TRACE(language.value_or("(none)"));
    EXPECT_EQ(LanguageQueryId(language), id);
  }
}

TEST(SpeechWindows, CutsLongRangesIntoOverlappingWindows) {
  struct Case {
    const char* name;
    std::vector<silero_vad::Timestamp> ranges;
    std::size_t total;
    std::size_t chunk;
    std::size_t overlap;
    Windows expected;
  };
  // The step between window starts is chunk minus overlap: for the long range that step is 448000,
  // giving starts 0, 448000 and 896000, with the last window cut at the range end.
  const std::vector<Case> cases = {
      {"a long range",
       {{0, 1000000}},
       1000000,
       480000,
       32000,
       {{0, 480000}, {448000, 928000}, {896000, 1000000}}},
      {"exactly one chunk", {{100, 480100}}, 1000000, 480000, 32000, {{100, 480100}}},
      {"one sample more",
       {{100, 480101}},
       1000000,
       480000,
       32000,
       {{100, 480100}, {448100, 480101}}},
      {"no overlap", {{0, 25}}, 100, 10, 0, {{0, 10}, {10, 20}, {20, 25}}},
      {"empty and reversed ranges", {{50, 50}, {60, 40}}, 100, 10, 2, {}},
      {"clamped to the recording", {{-30, 20}, {90, 400}}, 100, 50, 5, {{0, 20}, {90, 100}}},
      {"a range past the end", {{120, 200}}, 100, 50, 5, {}},
      {"two ranges in order", {{0, 30}, {40, 45}}, 100, 20, 5, {{0, 20}, {15, 30}, {40, 45}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ranges are clamped to the recording, empty or reversed ones give nothing, and each range is
    // windowed on its own, in order.
    EXPECT_EQ(SpeechWindows(c.ranges, c.total, c.chunk, c.overlap), c.expected);
  }
}

TEST(VoteLanguage, MostFrequentWinsAndTiesGoToTheFirstSeen) {
  using Votes = std::vector<std::string>;
  EXPECT_EQ(VoteLanguage({}), std::nullopt);
  EXPECT_EQ(VoteLanguage(Votes{"ja"}), "ja");
  // Two votes each: the tie goes to en because it was seen first.
  EXPECT_EQ(VoteLanguage(Votes{"en", "zh", "zh", "en"}), "en");
  EXPECT_EQ(VoteLanguage(Votes{"zh", "en", "en"}), "en");
  EXPECT_EQ(VoteLanguage(Votes{"unknown", "ko", "ko", "unknown", "ko"}), "ko");
}

TEST(Merge, JoinsOverlappingTextsOnce) {
  const std::string pre = "\xC3\xA9";   // precomposed e acute
  const std::string dec = "e\xCC\x81";  // e and a combining acute accent
  const std::string invalid = "ab\xFF";
  // Each case is previous, current, expected; overlaps long enough are kept once, empty sides
  // leave the other side trimmed, precomposed and decomposed forms count as equal with the
  // previous text's form kept, and a side that is not valid UTF-8 is dropped.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"hello world", "world peace", "hello world peace"},
      {"abc", "cd", "abc cd"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE3\x80\x82\xE5\x86\x8D\xE8\xA7\x81",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE3\x80\x82\xE5\x86\x8D\xE8\xA7\x81"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97", "\xE5\xA5\xBD\xE5\x90\x97\xE5\x86\x8D\xE8\xA7\x81",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97 \xE5\xA5\xBD\xE5\x90\x97\xE5\x86\x8D\xE8\xA7\x81"},
      {"\xE6\x88\x91\xE4\xBB\xAC\xE4\xBB\x8A\xE5\xA4\xA9\xE5\x8E\xBB",
       "\xE4\xBB\x8A\xE5\xA4\xA9\xE5\x8E\xBB\xE5\x85\xAC\xE5\x9B\xAD",
       "\xE6\x88\x91\xE4\xBB\xAC\xE4\xBB\x8A\xE5\xA4\xA9\xE5\x8E\xBB\xE5\x85\xAC\xE5\x9B\xAD"},
      {"good day", "day", "good day"},
      {"day", "day two", "day two"},
      {"", "  new  ", "new"},
      {" old\n", "", "old"},
      {"one, two", ", two three", "one, two three"},  // ", two": 5 characters
      {"a.", ". b", "a.. b"},                         // "." alone is too short
      {"ab.", "b. c", "ab. c"},                       // "b." is 2, enough beside "."
      {"un caf" + pre, "caf" + dec + " au lait", "un caf" + pre + " au lait"},
      {"un caf" + pre, "caf" + dec + " " + dec + "t" + dec, "un caf" + pre + " " + dec + "t" + dec},
      {"caf" + pre, "caf" + dec, "caf" + pre},
      {std::string("ab\0c", 4), std::string("\0cd", 3), std::string("ab\0cd", 5)},  // NUL kept
      {"text", invalid, "text"},
      {invalid, "next", "next"},
  };
  for (const auto& [previous, current, expected] : cases) {
    SCOPED_TRACE(previous + " | " + current);
    EXPECT_EQ(Merge(previous, current), expected);
  }
}

TEST(SenseVoiceTranscriber, NeedsASentencePieceFileAndTakesTheFirstByName) {
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), SenseVoiceFixture{});
  // After the rename, no file in the directory ends in .model, so construction must fail.
  std::filesystem::rename(dir.path() / "tokens.model", dir.path() / "tokens.model.bak");
  try {
    SenseVoiceTranscriber transcriber(dir.path());
    ADD_FAILURE() << "loaded without a vocabulary";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "no SentencePiece .model file in " + dir.path().string());
  }
  test_support::SentencePieceEntry only;
  only.text = "first";
  // Both a.model and b.model are present; a.model holds a single piece, so finding only that piece
  // shows the first name in order was loaded.
  std::filesystem::copy_file(dir.path() / "tokens.model.bak", dir.path() / "b.model");
  {
    std::ofstream out(dir.path() / "a.model", std::ios::binary);
    out << test_support::SentencePieceModelBytes({only});
  }
  const SenseVoiceTranscriber transcriber(dir.path());
  EXPECT_EQ(transcriber.vocabulary().pieces(), std::vector<std::string>{"first"});
}

// The tags of the first three rows, from the tables or as "token_<id>".
TEST(SenseVoiceTranscriber, TagsComeFromTheQueryRows) {
  struct Case {
    int token;
    std::string language;
    std::string emotion;
    std::string event;
    std::string text;
  };
  // Token 0 is the blank and token 1 a control piece; both give no text, while other ids become
  // the word w<id>.
  const Case cases[] = {
      {24885, "en", "token_24885", "token_24885", "w24885"},
      {24892, "ja", "token_24892", "token_24892", "w24892"},
      {25004, "unknown", "neutral", "token_25004", "w25004"},
      {24993, "unknown", "token_24993", "Speech", "w24993"},
      {0, "unknown", "token_0", "token_0", ""},  // the blank: no text
      {1, "unknown", "token_1", "token_1", ""},  // a control piece: a token without text
  };
  const std::vector<float> samples = Noise(16000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    test_support::TempDir dir;
    test_support::WriteSenseVoiceDir(dir.path(), test_support::ConstantTokenSenseVoice(c.token));
    const SenseVoiceTranscriber transcriber(dir.path());
    const auto result = transcriber.Transcribe(samples, {}, kNeverCancelled);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.language, c.language);
    // Every audio row gives the same token, so repeats collapse to one counted token and the blank
    // counts none.
    EXPECT_EQ(result.generated_token_count, c.token == 0 ? 0 : 1);  // repeats collapse
    EXPECT_EQ(result.finish_reason, qwen3_asr::FinishReason::kStop);
    ASSERT_EQ(result.segments.size(), 1u);
    const auto& segment = result.segments[0];
    // One segment covers the whole recording: 16000 samples at 16000 per second run from 0 to 1 s.
    EXPECT_EQ(segment.start, 0.0);
    EXPECT_EQ(segment.end, 1.0);
    EXPECT_EQ(segment.speaker, "");
    EXPECT_EQ(segment.text, c.text);
    EXPECT_EQ(segment.language, c.language);
    EXPECT_EQ(segment.emotion, c.emotion);
    EXPECT_EQ(segment.event, c.event);
  }
}

// Without a VAD, even zero samples go through one pass, so a segment of length zero still carries
// the query tags.
TEST(SenseVoiceTranscriber, AnEmptyRecordingStillMakesOnePass) {
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), test_support::ConstantTokenSenseVoice(24884));
  const SenseVoiceTranscriber transcriber(dir.path());
  const auto result = transcriber.Transcribe({}, {}, kNeverCancelled);
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(result.language, "zh");
  EXPECT_EQ(result.generated_token_count, 0);
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_EQ(result.segments[0].start, 0.0);
  EXPECT_EQ(result.segments[0].end, 0.0);
  EXPECT_EQ(result.segments[0].emotion, "token_24884");
}

// Greedy CTC over a random model, worked here from the log-probabilities: repeats collapse,
// blanks drop, control pieces vanish, "▁w<id>" pieces become words.
TEST(SenseVoiceTranscriber, DecodesTheBestIdsOfTheAudioRows) {
  SenseVoiceFixture fixture;
  // With only 8 ids, no id matches a tag row, so the result's language is unknown.
  fixture.vocab_size = 8;  // few ids, so that repeats and blanks occur
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), fixture);
  const SenseVoiceTranscriber transcriber(dir.path());
  const std::vector<float> samples = Noise(40000, 7);
  for (const auto& [language, query] :
       std::vector<std::pair<std::string, int>>{{" EN ", 4}, {"auto", 0}, {"yue", 7}}) {
    for (bool use_itn : {false, true}) {
      SCOPED_TRACE(language + (use_itn ? " itn" : ""));
      const mx::array best = mx::argmax(transcriber.model().LogProbabilities(
                                            transcriber.model().Features(samples), query, use_itn),
                                        /*axis=*/1);
      const std::vector<float> ids = test_support::FloatValues(best);
      std::string text;
      int tokens = 0;
      // Rows 0 to 3 are the query rows and are skipped; a row repeating the previous row's id is
      // dropped even when that id was a blank, so a blank between two equal ids keeps both.
      for (std::size_t row = 4; row < ids.size(); ++row) {
        const int id = static_cast<int>(ids[row]);
        if (id == 0 || (row > 4 && id == static_cast<int>(ids[row - 1]))) continue;
        ++tokens;
        // Ids 1 and 2 are counted as tokens but add no text; ids from 3 up add w<id>, separated by
        // spaces.
        if (id >= 3) text += (text.empty() ? "w" : " w") + std::to_string(id);
      }
      EXPECT_NE(text, "");
      SenseVoiceOptions options;
      options.language = language;
      options.use_itn = use_itn;
      const auto result = transcriber.Transcribe(samples, options, kNeverCancelled);
      EXPECT_EQ(result.text, text);
      EXPECT_EQ(result.generated_token_count, tokens);
      EXPECT_EQ(result.language, "unknown");  // no tag id exists in 8 tokens
      const auto pass = transcriber.TranscribePass(samples, query, use_itn);
      EXPECT_EQ(pass.text, text);
      EXPECT_EQ(pass.token_count, tokens);
      // Evaluated layer by layer, as a pass that can be cancelled runs, the rows are the same.
      const auto features = transcriber.model().Features(samples);
      // Passing a cancellation flag makes evaluation run layer by layer, and the rows must match
      // the ordinary run exactly.
      EXPECT_EQ(
          test_support::MaxAbsDifference(
              transcriber.model().LogProbabilities(features, query, use_itn),
              transcriber.model().LogProbabilities(features, query, use_itn, &kNeverCancelled)),
          0.0f);
    }
  }
}

TEST(SenseVoiceTranscriber, CancelledBeforeAPass) {
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), test_support::ConstantTokenSenseVoice(24885));
  const SenseVoiceTranscriber transcriber(dir.path());
  const silero_vad::SileroVAD vad(kSileroVad);
  // Set from the start, so a cancellation check should stop every path before any pass finishes.
  const std::atomic<bool> cancelled{true};
  SenseVoiceOptions with_vad;
  with_vad.vad = &vad;
  with_vad.max_chunk_seconds = 30;
  const std::vector<float> speech = Speech(dir);
  for (const SenseVoiceOptions& options : {SenseVoiceOptions{}, with_vad}) {
    SCOPED_TRACE(options.vad != nullptr);
    try {
      transcriber.Transcribe(speech, options, cancelled);
      ADD_FAILURE() << "not cancelled";
    } catch (const qwen3_asr::TranscriptionCancelled& e) {
      EXPECT_STREQ(e.what(), "transcription cancelled");
    }
  }
  // A pass itself stops at the first layer once the flag is set.
  EXPECT_THROW(transcriber.TranscribePass(speech, 0, /*use_itn=*/false, &cancelled),
               qwen3_asr::TranscriptionCancelled);
  EXPECT_THROW(transcriber.model().LogProbabilities(transcriber.model().Features(speech), 0,
                                                    /*use_itn=*/false, &cancelled),
               qwen3_asr::TranscriptionCancelled);
  // Without speech there is no pass to cancel.
  const auto silent = transcriber.Transcribe(std::vector<float>(32000, 0.0f), with_vad, cancelled);
  EXPECT_TRUE(silent.segments.empty());
}

TEST(SenseVoiceTranscriber, SpeechWindowsFromTheVadModel) {
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), test_support::ConstantTokenSenseVoice(24885));
  const SenseVoiceTranscriber transcriber(dir.path());
  const silero_vad::SileroVAD vad(kSileroVad);
  const std::vector<float> speech = Speech(dir);

  SenseVoiceOptions options;
  options.vad = &vad;
  options.max_chunk_seconds = 1.0;
  options.chunk_overlap_seconds = 0.25;
  // Ranges are rebuilt here the way the transcriber is expected to find them, so the windows can
  // be predicted.
  const auto ranges = silero_vad::ProbabilitiesToTimestamps(
      vad.PredictProbabilities(speech), static_cast<std::int64_t>(speech.size()),
      options.timestamp_options);
  ASSERT_GE(ranges.size(), 2u);  // two sentences
  // 1 s and 0.25 s at 16000 samples per second are 16000 and 4000 samples.
  const Windows windows = SpeechWindows(ranges, speech.size(), 16000, 4000);
  ASSERT_GT(windows.size(), ranges.size());  // sentences longer than a second are cut

  const auto result = transcriber.Transcribe(speech, options, kNeverCancelled);
  EXPECT_EQ(result.text, "w24885");  // every window says the same: joined once
  EXPECT_EQ(result.language, "en");
  // Each window decodes to one token, so the count equals the number of windows.
  EXPECT_EQ(result.generated_token_count, static_cast<int>(windows.size()));
  ASSERT_EQ(result.segments.size(), windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(result.segments[i].start, windows[i].first / 16000.0);
    EXPECT_EQ(result.segments[i].end, windows[i].second / 16000.0);
    EXPECT_EQ(result.segments[i].text, "w24885");
    EXPECT_EQ(result.segments[i].emotion, "token_24885");
  }

  // An overlap equal to the chunk length is refused, as in ChunkSampleCounts.
  options.chunk_overlap_seconds = 1.0;
  EXPECT_THROW(transcriber.Transcribe(speech, options, kNeverCancelled), std::invalid_argument);
}

TEST(SenseVoiceTranscriber, NoSpeechGivesNothing) {
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), test_support::ConstantTokenSenseVoice(24885));
  const SenseVoiceTranscriber transcriber(dir.path());
  const silero_vad::SileroVAD vad(kSileroVad);
  SenseVoiceOptions options;
  options.vad = &vad;
  options.max_chunk_seconds = 30;
  // Three seconds of silence and an empty recording both give no ranges, unlike the run without
  // VAD that still makes one pass.
  for (const auto& samples : {std::vector<float>(48000, 0.0f), std::vector<float>{}}) {
    SCOPED_TRACE(samples.size());
    const auto result = transcriber.Transcribe(samples, options, kNeverCancelled);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.language, std::nullopt);
    EXPECT_EQ(result.generated_token_count, 0);
    EXPECT_TRUE(result.segments.empty());
  }
}

// A window too short for one filter-bank frame still gives a segment with the query tags.
TEST(SenseVoiceTranscriber, PassesWithoutTextDoNotVote) {
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), test_support::ConstantTokenSenseVoice(0));
  const SenseVoiceTranscriber transcriber(dir.path());
  const silero_vad::SileroVAD vad(kSileroVad);
  SenseVoiceOptions options;
  options.vad = &vad;
  // Every window is cut to at most 320 samples, and each pass decodes only blanks.
  options.max_chunk_seconds = 0.02;  // 320 samples: no frame
  const auto result = transcriber.Transcribe(Speech(dir), options, kNeverCancelled);
  EXPECT_EQ(result.text, "");
  // The segments say unknown, but passes without text cast no vote, so the result has no language.
  EXPECT_EQ(result.language, std::nullopt);
  ASSERT_FALSE(result.segments.empty());
  for (const auto& segment : result.segments) {
    EXPECT_EQ(segment.language, "unknown");
    EXPECT_LE(segment.end - segment.start, 0.02 + 1e-12);
  }
}

}  // namespace
}  // namespace sensevoice
