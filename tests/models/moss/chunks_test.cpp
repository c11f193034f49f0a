/*
 * Checks chunk planning against fixed expectations. QuietestCut is compared, case by case, with
 * the number a Python reference script prints for the same samples written as raw float32 bytes.
 * PlanChunks is checked on lengths around the one-chunk limit and on inputs whose only quiet
 * stretch fixes where a cut must fall. Region supplies seeded noise whose level jumps every 3000
 * samples, so windows differ in loudness.
 */
#include "models/moss/chunks.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace moss {
namespace {

// Noise whose loudness changes in steps, with quiet stretches and exact ties.
std::vector<float> Region(std::size_t length, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_real_distribution<float> level(0.001f, 0.5f);
  std::vector<float> samples(length);
  float loudness = level(random);
  for (std::size_t i = 0; i < length; ++i) {
    // At i = 0 this redraws, so the first 3000 samples use the engine's second level draw and each
    // later block gets a fresh one.
    if (i % 3000 == 0) loudness = level(random);
    samples[i] = loudness * noise(random);
  }
  return samples;
}

TEST(QuietestCut, MatchesTheReferenceRule) {
  struct Case {
    const char* name;
    std::vector<float> region;
  };
  std::vector<Case> cases;
  cases.push_back({"the full 10 s region", Region(160000, 1)});
  cases.push_back({"a cut-short region", Region(81234, 2)});
  auto quiet_twice = Region(40000, 3);
  for (std::size_t i = 5000; i < 9000; ++i) quiet_twice[i] = 0.0f;
  for (std::size_t i = 20000; i < 24000; ++i) quiet_twice[i] = 0.0f;
  cases.push_back({"two silent stretches", quiet_twice});
  cases.push_back({"all silent", std::vector<float>(20000, 0.0f)});
  cases.push_back({"one window", Region(1600, 4)});
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.Write(
        "region.f32", std::string_view(reinterpret_cast<const char*>(c.region.data()),
                                       c.region.size() * sizeof(float)));
    // The script prints the expected cut as decimal text, and std::stoul throws if that output
    // does not start with a number.
    const auto expected = std::stoul(
        test_support::RunPython("tests/models/moss/chunks_reference.py", {file.string()}));
    EXPECT_EQ(QuietestCut(c.region.data(), c.region.size()), expected);
  }
  // Silence: the first window wins.
  const std::vector<float> silent(20000, 0.0f);
  // The cut sits 800 samples into the all-zero input, the same offset the plans below show.
  EXPECT_EQ(QuietestCut(silent.data(), silent.size()), 800u);
}

TEST(PlanChunks, OneChunkUpTo1200SecondsThenCutsAtTheQuietestWindow) {
  struct Case {
    std::size_t samples;
    std::size_t chunks;
  };
  // 1200 s at 16 kHz is 19,200,000 samples, and one sample more still gives a single chunk.
  for (const auto& c : {Case{1, 1}, Case{19200000, 1}, Case{19200001, 1}}) {
    SCOPED_TRACE(c.samples);
    const auto plan = PlanChunks(std::vector<float>(c.samples, 0.0f));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].begin, 0u);
    EXPECT_EQ(plan[0].end, c.samples);
    EXPECT_EQ(plan[0].start_seconds, 0.0);
  }

  // 19,200,002 samples: quiet only at one place in the 1195-1205 s region.
  std::vector<float> samples(19200002, 0.25f);
  // Silence covers 19,150,000 to 19,153,000, and the expected cut, 19,150,800, is again 800
  // samples past its start.
  std::fill(samples.begin() + 19150000, samples.begin() + 19153000, 0.0f);
  auto plan = PlanChunks(samples);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].begin, 0u);
  EXPECT_EQ(plan[0].end, 19150800u);
  EXPECT_EQ(plan[1].begin, 19150800u);
  EXPECT_EQ(plan[1].end, 19200002u);
  // The start time is pinned to a float32 division widened to double, so only a float32
  // computation matches it exactly.
  EXPECT_EQ(plan[1].start_seconds, static_cast<double>(19150800.0f / 16000.0f));

  // Three chunks; the last starts where the second ends.
  std::vector<float> longer(38500000, 0.0f);
  plan = PlanChunks(longer);
  ASSERT_EQ(plan.size(), 3u);
  // All zeros make every window tie, so the cut is 800 samples into the search region: 19,120,000
  // (1195 s) + 800.
  EXPECT_EQ(plan[0].end, 19120800u);
  EXPECT_EQ(plan[1].begin, 19120800u);
  // The second cut repeats the offset from the second chunk's begin: 19,120,800 × 2 = 38,241,600,
  // and the remaining 258,400 samples form the last chunk.
  EXPECT_EQ(plan[1].end, 38241600u);
  EXPECT_EQ(plan[2].begin, 38241600u);
  EXPECT_EQ(plan[2].end, 38500000u);
}

}  // namespace
}  // namespace moss
