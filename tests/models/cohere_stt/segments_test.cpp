/*
 * Tests how per-window speech probabilities become sample ranges. Eight windows form a
 * 4,096-sample block, and runs of speech blocks are filtered by minimum speech and silence
 * lengths, padded, merged across gaps and cut to a maximum length. Hand-made cases pin each rule
 * with exact ranges. Random smoothed probabilities are compared with an independent numpy script.
 * A last test runs the real Silero model on synthesised speech through SegmentSpeech.
 */
#include "models/cohere_stt/segments.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "models/silero_vad/detector.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace silero_vad {
namespace {

namespace mx = mlx::core;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// 0.5 / 250 / 100 / 30: one block of speech is a run, one block of silence ends it, no padding.
SpeechSegmentConfig Defaults(float merge_gap_seconds = 0.0f, float max_chunk_seconds = 30.0f) {
  // The last two slots take merge_gap_seconds and max_chunk_seconds; the other four are fixed as
  // the comment above lists them.
  return {0.5f, 250, 100, 30, merge_gap_seconds, max_chunk_seconds};
}

// One probability per window: `speech` for the windows of the listed blocks, 0 elsewhere.
std::vector<float> Blocks(int count, const std::vector<std::pair<int, int>>& speech_blocks,
                          float speech = 0.9f) {
  // Block b covers windows 8b to 8b + 7, and each speech_blocks pair is a half-open block range
  // [first, end).
  std::vector<float> p(static_cast<std::size_t>(count) * 8, 0.0f);
  for (const auto& [first, end] : speech_blocks) {
    for (int w = first * 8; w < end * 8; ++w) p[w] = speech;
  }
  return p;
}

Ranges Segment(const std::vector<float>& p, std::int64_t total, const SpeechSegmentConfig& c) {
  Ranges out;
  // Flattens the Timestamps into pairs so that EXPECT_EQ can compare them with plain expected
  // ranges.
  for (const Timestamp& t : SegmentProbabilities(p, total, c)) out.emplace_back(t.start, t.end);
  return out;
}

TEST(SegmentProbabilities, FollowsTheBlockRules) {
  // This value is far beyond any sample count. It checks that converting seconds to samples
  // saturates instead of overflowing.
  constexpr float kHuge = 1e30f;
  struct Case {
    std::string name;
    std::vector<float> probabilities;
    std::int64_t total;
    SpeechSegmentConfig config;
    Ranges expected;
  };
  const std::vector<float> seven_windows(7, 0.9f);
  std::vector<float> last_window_only(8, 0.0f);
  last_window_only[7] = 0.5f;  // pooled exactly 0.5: the threshold itself is speech
  // Every window is NaN. Even with threshold 0, as in its case below, no block counts as speech.
  std::vector<float> nan_block(8, std::nanf(""));
  // Worked numbers: 273 blocks are 273 × 4,096 = 1,118,208 samples, and 30 s is 480,000 samples,
  // so the cuts fall at 480,000 and 960,000. In the max_len case, merging would give 0 to 49,152,
  // which is more than 2 s = 32,000. The runs of 16,384 and 28,672 samples therefore stay apart.
  const std::vector<Case> cases = {
      {"seven windows make no block", seven_windows, 3584, Defaults(), {}},
      {"a whole block of speech", Blocks(1, {{0, 1}}), 4096, Defaults(), {{0, 4096}}},
      {"a block ending past the samples is cut at them",
       Blocks(1, {{0, 1}}),
       4095,
       Defaults(),
       {{0, 4095}}},
      {"windows after the last whole block are ignored",
       [] {
         // Two silent blocks plus five speech windows make 21 windows. The five never complete a
         // block, so a total of 21 × 512 = 10,752 samples yields nothing.
         auto p = Blocks(2, {});
         p.insert(p.end(), 5, 0.9f);
         return p;
       }(),
       10752,
       Defaults(),
       {}},
      {"padding at block 0 starts at sample 0",
       Blocks(4, {{0, 1}}),
       16384,
       {0.5f, 0, 100, 600, 0.0f, 30.0f},
       {{0, 4096 * 3}}},
      {"min_speech_ms 0 keeps single blocks",
       Blocks(5, {{1, 2}, {3, 4}}),
       20480,
       {0.5f, 0, 100, 0, 0.0f, 30.0f},
       {{4096, 8192}, {12288, 16384}}},
      {"a run shorter than min_speech_ms is dropped",
       Blocks(6, {{1, 2}, {3, 5}}),
       24576,
       {0.5f, 500, 100, 0, 0.0f, 30.0f},
       {{12288, 20480}}},
      {"silence shorter than min_silence_ms keeps the run open",
       Blocks(6, {{1, 2}, {3, 4}}),
       24576,
       {0.5f, 0, 300, 0, 0.0f, 30.0f},
       {{4096, 16384}}},
      {"the threshold itself is speech", last_window_only, 4096, Defaults(), {{0, 4096}}},
      {"NaN is never speech", nan_block, 4096, {0.0f, 0, 0, 0, 0.0f, 30.0f}, {}},
      // Runs at blocks 0-1 and 4-5: 8,192 samples (0.512 s) apart.
      {"runs 0.5 s apart merged with a gap of 1 s",
       Blocks(6, {{0, 2}, {4, 6}}),
       24576,
       Defaults(1.0f),
       {{0, 24576}}},
      {"runs 0.5 s apart kept apart with a gap of 0.25 s",
       Blocks(6, {{0, 2}, {4, 6}}),
       24576,
       Defaults(0.25f),
       {{0, 8192}, {16384, 24576}}},
      {"runs 0.5 s apart and padded to touch merged with a gap of 0",
       Blocks(6, {{0, 2}, {4, 6}}),
       24576,
       {0.5f, 0, 100, 300, 0.0f, 30.0f},
       {{0, 24576}}},
      {"273 blocks with 30 s",
       Blocks(273, {{0, 273}}),
       1118208,
       Defaults(),
       {{0, 480000}, {480000, 960000}, {960000, 1118208}}},
      {"a merge past max_len is emitted on its own",
       Blocks(12, {{0, 4}, {5, 12}}),
       49152,
       Defaults(1.0f, 2.0f),
       {{0, 16384}, {20480, 49152}}},
      {"max 0 cuts single samples",
       Blocks(1, {{0, 1}}),
       3,
       Defaults(0.0f, 0.0f),
       {{0, 1}, {1, 2}, {2, 3}}},
      {"huge settings saturate",
       Blocks(273, {{0, 273}}),
       1118208,
       {0.5f, 0, std::numeric_limits<std::int32_t>::max(), 0, kHuge, kHuge},
       {{0, 1118208}}},
      {"huge negative gap refuses every merge",
       Blocks(6, {{0, 2}, {2, 6}}),
       24576,
       {0.5f, 0, 100, 0, -kHuge, kHuge},
       {{0, 24576}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Segment(c.probabilities, c.total, c.config), c.expected);
  }
}

// The numpy version written apart from this code gives the same ranges on random probabilities.
TEST(SegmentProbabilities, MatchesTheNumpyVersion) {
  test_support::TempDir dir;
  const std::vector<SpeechSegmentConfig> configs = {Defaults(),
                                                    Defaults(0.5f, 3.0f),
                                                    {0.3f, 700, 300, 300, 1.0f, 5.0f},
                                                    {0.7f, 0, 0, 1000, 0.0f, 0.5f},
                                                    {0.5f, 250, 100, 30, -1.0f, 30.0f}};
  for (int seed = 0; seed < 2; ++seed) {
    // Smoothed noise so that speech and silence come in runs.
    std::vector<float> p = test_support::FloatValues(
        mx::sigmoid(mx::cumsum(test_support::RandomArray({8 * 300 + 5}, 40 + seed, 0.8f), 0)));
    // The total is 2,405 windows × 512 samples minus 100, so the last window covers only part of
    // the samples.
    const std::int64_t total = static_cast<std::int64_t>(p.size()) * 512 - 100;
    const auto file = dir.path() / ("p" + std::to_string(seed) + ".npy");
    mx::save(file.string(), mx::array(p.data(), {static_cast<int>(p.size())}));
    for (const auto& c : configs) {
      const std::string out = test_support::RunPython(
          "tests/models/cohere_stt/segment_reference.py",
          {file.string(), std::to_string(total), std::to_string(c.threshold),
           std::to_string(c.min_speech_ms), std::to_string(c.min_silence_ms),
           std::to_string(c.speech_pad_ms), std::to_string(c.merge_gap_seconds),
           std::to_string(c.max_chunk_seconds)});
      Ranges expected;
      std::istringstream lines(out);
      // The script prints whitespace-separated start and end pairs. Reading stops at the first
      // failed extraction.
      for (std::int64_t s, e; lines >> s >> e;) expected.emplace_back(s, e);
      SCOPED_TRACE(out);
      // This guards against a vacuous match: with seed 0 and a 0.5 threshold, the reference must
      // find some speech.
      EXPECT_FALSE(expected.empty() && seed == 0 && c.threshold == 0.5f);
      EXPECT_EQ(Segment(p, total, c), expected);
    }
  }
}

// Ranges from the real model on synthesised speech: two sentences with 1.5 s between them.
TEST(SegmentSpeech, FindsTheSentencesWithTheRealModel) {
  // PROJECT_SOURCE_DIR is joined to the path by string-literal concatenation.
  const std::filesystem::path model_dir = PROJECT_SOURCE_DIR "/.deps/silero-vad/model";
  ASSERT_TRUE(std::filesystem::exists(model_dir / "config.json"))
      << "the real model is missing: run scripts/fetch-silero-vad.sh";
  const SileroVAD vad(model_dir);
  test_support::TempDir dir;
  // The script writes speech.f32 into the folder and prints each sentence's start and end sample.
  std::istringstream spoken(test_support::RunPython("tests/models/cohere_stt/speech_recording.py",
                                                    {dir.path().string()}));
  Ranges sentences;
  for (std::int64_t s, e; spoken >> s >> e;) sentences.emplace_back(s, e);
  ASSERT_EQ(sentences.size(), 2u);
  const std::string bytes = test_support::ReadFile(dir.path() / "speech.f32");
  // The file holds raw floats in host byte order. The division drops any trailing partial float.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));

  auto ranges = [&](const SpeechSegmentConfig& config) {
    Ranges out;
    for (const Timestamp& t : SegmentSpeech(vad, samples, config)) out.emplace_back(t.start, t.end);
    return out;
  };
  const Ranges two = ranges(Defaults(0.5f, 30.0f));
  ASSERT_EQ(two.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The slack is 8,000 samples (0.5 s, given 16,000 samples per second) for where the model puts
    // each edge.
    EXPECT_NEAR(two[i].first, sentences[i].first, 8000);
    EXPECT_NEAR(two[i].second, sentences[i].second, 8000);
  }
  // A 3 s merge gap bridges the pause between the two sentences, so they join into one range from
  // the first start to the second end.
  EXPECT_EQ(ranges(Defaults(3.0f, 30.0f)), (Ranges{{two[0].first, two[1].second}}));
  const Ranges pieces = ranges(Defaults(0.5f, 1.0f));
  ASSERT_GT(pieces.size(), 4u);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SCOPED_TRACE(i);
    // A piece whose successor starts exactly at its end was cut from a longer run, so it must be
    // the full 1 s maximum of 16,000 samples. Only the last piece of a run may be shorter.
    const bool run_goes_on = i + 1 < pieces.size() && pieces[i + 1].first == pieces[i].second;
    if (run_goes_on) {
      EXPECT_EQ(pieces[i].second - pieces[i].first, 16000);
    }
    EXPECT_LE(pieces[i].second - pieces[i].first, 16000);
  }

  // The numpy version agrees on the model's own probabilities.
  const std::vector<float> p = vad.PredictProbabilities(samples);
  const auto file = dir.path() / "p.npy";
  mx::save(file.string(), mx::array(p.data(), {static_cast<int>(p.size())}));
  std::istringstream lines(test_support::RunPython(
      "tests/models/cohere_stt/segment_reference.py",
      {file.string(), std::to_string(samples.size()), "0.5", "250", "100", "30", "0.5", "1"}));
  Ranges expected;
  for (std::int64_t s, e; lines >> s >> e;) expected.emplace_back(s, e);
  EXPECT_EQ(pieces, expected);
}

}  // namespace
}  // namespace silero_vad
