#include "models/sortformer/compression.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;

constexpr int kWidth = 3;
constexpr float kSilence = -1.0f;

ModulesConfig Modules(int speakers, int cache_len, int silence_slots) {
  ModulesConfig modules;
  modules.num_speakers = speakers;
  modules.spkcache_len = cache_len;
  modules.spkcache_sil_frames_per_spk = silence_slots;
  modules.use_aosc = true;
  return modules;
}

// The compressed cache read back: the frame each entry took (embeddings are the frame number)
// or -1 for an entry filled from the silence profile, and each entry's probabilities.
struct Compressed {
  std::vector<int> frames;
  std::vector<std::vector<float>> probabilities;
};

// Compresses a cache whose frame t embeds as t in every dimension and whose silence profile is
// kSilence, so that the chosen frames can be read off the result.
Compressed Compress(const std::vector<float>& probabilities, int frames,
                    const ModulesConfig& modules) {
  const int speakers = modules.num_speakers;
  mx::array cache = mx::broadcast_to(mx::reshape(mx::arange(frames, mx::float32), {1, frames, 1}),
                                     {1, frames, kWidth});
  mx::array probs = mx::array(probabilities.data(), {1, frames, speakers}, mx::float32);
  const mx::array silence = mx::full({1, kWidth}, kSilence);
  CompressSpeakerCache(cache, probs, silence, modules);

  const std::vector<float> embeddings = test_support::FloatValues(cache);
  const std::vector<float> values = test_support::FloatValues(probs);
  const int entries = cache.shape(1);
  EXPECT_EQ(probs.shape(), (mx::Shape{1, entries, speakers}));
  Compressed result;
  for (int i = 0; i < entries; ++i) {
    const float frame = embeddings[i * kWidth];
    for (int j = 1; j < kWidth; ++j) EXPECT_EQ(embeddings[i * kWidth + j], frame);
    result.frames.push_back(frame == kSilence ? -1 : static_cast<int>(frame));
    result.probabilities.emplace_back(values.begin() + i * speakers,
                                      values.begin() + (i + 1) * speakers);
  }
  return result;
}

// Frame entries carry their frame's whole probability row; filled entries carry zeros.
void ExpectRows(const Compressed& compressed, const std::vector<float>& probabilities,
                int speakers) {
  for (std::size_t i = 0; i < compressed.frames.size(); ++i) {
    const int frame = compressed.frames[i];
    std::vector<float> expected(speakers, 0.0f);
    if (frame >= 0) {
      expected.assign(probabilities.begin() + frame * speakers,
                      probabilities.begin() + (frame + 1) * speakers);
    }
    EXPECT_EQ(compressed.probabilities[i], expected) << "entry " << i;
  }
}

TEST(CompressSpeakerCache, WorkedExamples) {
  struct Case {
    std::string name;
    ModulesConfig modules;
    int frames;
    std::vector<float> probabilities;  // frame-major
    std::vector<int> expected;         // frame per entry, -1 for silence-filled
  };
  ModulesConfig no_latest = Modules(1, 2, 0);
  no_latest.scores_boost_latest = 0.0f;
  // Quota 6: the strong bonus goes to each speaker's best frame, the weak one to its best four.
  ModulesConfig shares = Modules(3, 18, 0);
  shares.scores_boost_latest = 0.0f;
  // clang-format off
  const std::vector<float> shares_probabilities = {
      // Speaker 0 leads frames 0 to 13 with positive scores, 0.51 (for 0.85) up to 0.68.
      0.98f, 0.01f, 0.01f,  0.97f, 0.01f, 0.01f,  0.94f, 0.01f, 0.01f,  0.85f, 0.01f, 0.01f,
      0.93f, 0.01f, 0.01f,  0.92f, 0.01f, 0.01f,  0.95f, 0.01f, 0.01f,  0.87f, 0.01f, 0.01f,
      0.96f, 0.01f, 0.01f,  0.90f, 0.01f, 0.01f,  0.88f, 0.01f, 0.01f,  0.91f, 0.01f, 0.01f,
      0.99f, 0.01f, 0.01f,  0.86f, 0.01f, 0.01f,
      // Speaker 1: negative scores -0.20 (frame 14), -0.24, -0.23; frame 14 needs the strong
      // bonus (+1.39, then +0.69 weak) to pass speaker 0's weakest frame, the others fall short.
      0.42f, 0.71f, 0.01f,  0.44f, 0.71f, 0.01f,  0.34f, 0.61f, 0.01f,
      // Speaker 2: scores 0.05, 0.21, 0.42, 0.40; the weak bonus lifts frame 17 above 0.51.
      0.25f, 0.01f, 0.71f,  0.22f, 0.01f, 0.80f,  0.01f, 0.01f, 0.78f,  0.03f, 0.01f, 0.78f};
  // clang-format on
  const std::vector<Case> cases = {
      // 21 candidates for 18 places: out go speaker 1's frames 15 and 16 and speaker 0's frame 3.
      {"bonuses keep every speaker a share",
       shares,
       21,
       shares_probabilities,
       {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20}},
      // Candidates: (0, 1), (1, 3) and the two silence slots; the rest is disabled and sorts last.
      {"few likely frames",
       Modules(2, 6, 1),
       4,
       {0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.8f},
       {1, -1, 3, -1, -1, -1}},
      // Frame 2 is likely for both speakers: kept once in each speaker's group.
      {"frame kept for two speakers",
       Modules(2, 6, 1),
       3,
       {0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.8f},
       {2, -1, 2, -1, -1, -1}},
      // Speaker 0 has a positive frame (0), so its negative frame 1 is excluded; speaker 1 has
      // none and keeps its negative frame 1.
      {"weak frames of a well-represented speaker",
       Modules(2, 6, 1),
       2,
       {0.9f, 0.1f, 0.9f, 0.9f},
       {0, -1, 1, -1, -1, -1}},
      // Frame 2 is newer than the compressed cache length: its bonus lifts it above frame 1.
      {"newest-frame bonus", Modules(1, 2, 0), 3, {0.8f, 0.7f, 0.69f}, {0, 2}},
      {"no newest-frame bonus", no_latest, 3, {0.8f, 0.7f, 0.69f}, {0, 1}},
      // Fewer candidates than spkcache_len: all of them are taken.
      {"fewer candidates than the cache", Modules(1, 10, 1), 2, {0.9f, 0.2f}, {0, -1, -1}},
      // Without silence slots only the disabled choices are filled from the silence profile.
      {"no silence slots", Modules(2, 3, 0), 2, {0.9f, 0.1f, 0.1f, 0.2f}, {0, -1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Compressed compressed = Compress(c.probabilities, c.frames, c.modules);
    EXPECT_EQ(compressed.frames, c.expected);
    ExpectRows(compressed, c.probabilities, c.modules.num_speakers);
  }
}

// Speaker k owns frames t = 4m + k with a probability that grows with m; speakers from
// silent_from on own none.
std::vector<float> RoundRobin(int frames, int speakers, int silent_from) {
  std::vector<float> probabilities(static_cast<std::size_t>(frames) * speakers, 0.02f);
  for (int t = 0; t < frames; ++t) {
    const int k = t % speakers;
    if (k >= silent_from) continue;
    const float m = static_cast<float>(t / speakers);
    probabilities[t * speakers + k] = 0.55f + 0.4f * m / 93.0f;
  }
  return probabilities;
}

// The expected layout: per speaker its frames 4m + k for m in [first_m, 93], then its silence.
std::vector<int> Layout(int speakers, const std::vector<int>& first_m, int silence_slots) {
  std::vector<int> layout;
  for (int k = 0; k < speakers; ++k) {
    for (int m = first_m[k]; m <= 93 && first_m[k] >= 0; ++m) layout.push_back(4 * m + k);
    for (int s = 0; s < silence_slots; ++s) layout.push_back(-1);
  }
  return layout;
}

TEST(CompressSpeakerCache, DefaultSizesKeepTheQuotaAndFiveSilenceSlotsPerSpeaker) {
  // 376 frames: 188 old and 188 just moved from the FIFO.
  const ModulesConfig modules = Modules(4, 188, 5);
  const std::vector<float> probabilities = RoundRobin(376, 4, /*silent_from=*/4);
  const Compressed compressed = Compress(probabilities, 376, modules);
  ASSERT_EQ(compressed.frames.size(), 188u);
  // 168 frame entries, 42 per speaker (each speaker's best), and 20 silence entries.
  EXPECT_EQ(compressed.frames, Layout(4, {52, 52, 52, 52}, 5));
  ExpectRows(compressed, probabilities, 4);
}

TEST(CompressSpeakerCache, SpeakerWhoNeverSpeaksKeepsOnlyItsSilenceSlots) {
  const ModulesConfig modules = Modules(4, 188, 5);
  const std::vector<float> probabilities = RoundRobin(376, 4, /*silent_from=*/3);
  const Compressed compressed = Compress(probabilities, 376, modules);
  ASSERT_EQ(compressed.frames.size(), 188u);
  // The other three share the 168 frame entries.
  EXPECT_EQ(compressed.frames, Layout(4, {38, 38, 38, -1}, 5));
  ExpectRows(compressed, probabilities, 4);
}

// Each frame has one leading speaker in [0.5, 0.85] and the others in [0, 0.55]: many close
// candidates, positive and negative scores and frames likely for two speakers.
mx::array MixedProbabilities(int frames, int speakers, std::uint64_t seed) {
  const auto keys = mx::random::split(mx::random::key(seed), 3);
  const mx::array others =
      mx::random::uniform(0.0f, 0.55f, {frames, speakers}, mx::float32, mx::take(keys, 0, 0));
  const mx::array leading =
      mx::random::uniform(0.5f, 0.85f, {frames, 1}, mx::float32, mx::take(keys, 1, 0));
  // Speaker 0 leads half of the frames, the last one few: the bonuses that keep every speaker
  // a share then decide the selection.
  const mx::array u = mx::random::uniform({frames, 1}, mx::float32, mx::take(keys, 2, 0));
  const mx::array leader = mx::astype(
      mx::floor(mx::multiply(mx::multiply(u, u), mx::array(static_cast<float>(speakers)))),
      mx::int32);
  return mx::where(mx::equal(mx::arange(speakers, mx::int32), leader), leading, others);
}

TEST(CompressSpeakerCache, MatchesTheReferenceOnRandomProbabilities) {
  struct Case {
    std::string name;
    ModulesConfig modules;
    int frames;
  };
  ModulesConfig no_latest = Modules(2, 24, 1);
  no_latest.scores_boost_latest = 0.0f;
  const std::vector<Case> cases = {
      {"defaults", Modules(4, 188, 5), 376},
      {"small cache", Modules(2, 24, 1), 32},
      {"no newest-frame bonus", no_latest, 32},
      {"no silence slots", Modules(3, 16, 0), 20},
      {"not longer than the cache", Modules(2, 24, 1), 20},
      {"fewer candidates than the cache", Modules(1, 10, 1), 3},
  };
  test_support::TempDir dir;
  std::uint64_t seed = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int speakers = c.modules.num_speakers;
    const mx::array uniform = MixedProbabilities(c.frames, speakers, seed++);
    const std::vector<float> probabilities = test_support::FloatValues(uniform);
    const auto probs_file = dir.path() / "probs.npy";
    const auto settings_file = dir.path() / "settings.json";
    mx::save(probs_file.string(), uniform);
    const ModulesConfig& m = c.modules;
    test_support::WriteJson(settings_file,
                            {{"spkcache_len", m.spkcache_len},
                             {"spkcache_sil_frames_per_spk", m.spkcache_sil_frames_per_spk},
                             {"pred_score_threshold", m.pred_score_threshold},
                             {"max_index", m.max_index},
                             {"scores_boost_latest", m.scores_boost_latest},
                             {"strong_boost_rate", m.strong_boost_rate},
                             {"weak_boost_rate", m.weak_boost_rate},
                             {"min_pos_scores_rate", m.min_pos_scores_rate}});
    const std::string output =
        test_support::RunPython("tests/models/sortformer/compression_reference.py",
                                {probs_file.string(), settings_file.string()});
    const auto expected = nlohmann::json::parse(output).get<std::vector<int>>();
    const Compressed compressed = Compress(probabilities, c.frames, c.modules);
    EXPECT_EQ(compressed.frames, expected);
    ExpectRows(compressed, probabilities, speakers);
  }
}

TEST(BoostTopScores, AddsTheBonusToEachSpeakersBestScores) {
  const float inf = std::numeric_limits<float>::infinity();
  // [1, 4, 2]: speaker 0 scores 3, 1, 2, -inf over time; speaker 1 scores 0, 5, -inf, -inf.
  const mx::array scores = mx::array({3.0f, 0.0f, 1.0f, 5.0f, 2.0f, -inf, -inf, -inf}, {1, 4, 2});
  const float strong = 2.0f * 0.6931472f;
  struct Case {
    std::string name;
    int count;
    float factor;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"two best, strong",
       2,
       2.0f,
       {3 + strong, strong, 1, 5 + strong, 2 + strong, -inf, -inf, -inf}},
      {"one best, weak", 1, 1.0f, {3 + 0.6931472f, 0, 1, 5 + 0.6931472f, 2, -inf, -inf, -inf}},
      {"count beyond the frames",
       9,
       1.0f,
       {3 + 0.6931472f, 0.6931472f, 1 + 0.6931472f, 5 + 0.6931472f, 2 + 0.6931472f, -inf, -inf,
        -inf}},
      {"zero count", 0, 2.0f, {3, 0, 1, 5, 2, -inf, -inf, -inf}},
      {"negative count", -3, 2.0f, {3, 0, 1, 5, 2, -inf, -inf, -inf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mx::array boosted = BoostTopScores(scores, c.count, c.factor);
    EXPECT_EQ(boosted.shape(), scores.shape());
    EXPECT_EQ(test_support::FloatValues(boosted), c.expected);
  }
}

TEST(CompressSpeakerCache, RefusesUnusableInputs) {
  auto attempt = [](const ModulesConfig& modules, int frames, int speakers, int width,
                    const mx::Shape& silence_shape) {
    mx::array cache = mx::zeros({1, frames, width});
    mx::array probs = mx::zeros({1, frames, speakers});
    CompressSpeakerCache(cache, probs, mx::zeros(silence_shape), modules);
  };
  ModulesConfig without_aosc = Modules(2, 6, 1);
  without_aosc.use_aosc = false;
  try {
    attempt(without_aosc, 8, 2, 3, {1, 3});
    FAIL() << "compressed without use_aosc";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Sortformer cache compression requires use_aosc");
  }
  ModulesConfig small_index = Modules(2, 6, 1);
  small_index.max_index = 17;  // 2 * (8 + 1) = 18 candidates
  EXPECT_THROW(attempt(small_index, 8, 2, 3, {1, 3}), std::invalid_argument);
  small_index.max_index = 18;
  EXPECT_NO_THROW(attempt(small_index, 8, 2, 3, {1, 3}));
  EXPECT_THROW(attempt(Modules(3, 6, 1), 8, 2, 3, {1, 3}), std::invalid_argument);
  EXPECT_THROW(attempt(Modules(2, 6, 1), 8, 2, 3, {1, 4}), std::invalid_argument);
  EXPECT_THROW(attempt(Modules(2, 6, 1), 0, 2, 3, {1, 3}), std::invalid_argument);
  EXPECT_THROW(attempt(Modules(0, 6, 1), 8, 0, 3, {1, 3}), std::invalid_argument);
  EXPECT_THROW(attempt(Modules(2, 0, 1), 8, 2, 3, {1, 3}), std::invalid_argument);
}

TEST(CheckCandidateLimit, RefusesCachesWhoseCandidatesReachPastMaxIndex) {
  ModulesConfig modules;  // 4 speakers, 5 silence slots, max_index 10000
  EXPECT_NO_THROW(CheckCandidateLimit(modules, 1500));  // 4 * 1505 = 6020
  EXPECT_NO_THROW(CheckCandidateLimit(modules, 2495));  // 4 * 2500 = 10000
  try {
    CheckCandidateLimit(modules, 2496);
    FAIL() << "accepted 10004 candidates";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("max_index 10000"), std::string::npos);
  }
}

}  // namespace
}  // namespace sortformer
