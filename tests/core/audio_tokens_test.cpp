/*
 * Checks the audio-token counts for the reference and app layouts against worked values, against
 * sums over 100-frame chunks up to the bound where they are claimed to agree, and against a NumPy
 * reference. It also checks the count of frames left after three stride-two convolutions, and the
 * peak test that calls a buffer silent.
 */
#include "core/audio_tokens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qwen3_asr {
namespace {

// At whole multiples of 100 frames (100, 200, 3000) the two layouts agree, and for other counts
// the app layout is never lower. For example, 108 frames gives 14 with the reference layout and 15
// with the app layout.
TEST(TokenCount, GivesTheWorkedValues) {
  struct Case {
    int frames;
    int reference;
    int app;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {8, 1, 2},
      {9, 2, 3},
      {50, 7, 13},
      {99, 13, 25},
      {100, 13, 13},
      {101, 14, 14},
      {108, 14, 15},
      {150, 20, 26},
      {199, 26, 38},
      {200, 26, 26},
      {250, 33, 39},
      {3000, 390, 390},
      {819222, 106499, 106501},
      {819223, 106499, 106502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(ReferenceTokenCount(c.frames), c.reference);
    EXPECT_EQ(AppTokenCount(c.frames), c.app);
    EXPECT_EQ(TokenCount(c.frames, AudioLayout::kReference), c.reference);
    EXPECT_EQ(TokenCount(c.frames, AudioLayout::kTavuApp), c.app);
    // A layout value outside the enum is counted like kTavuApp.
    EXPECT_EQ(TokenCount(c.frames, static_cast<AudioLayout>(5)), c.app);
  }
}

TEST(ConvOutputFrames, CountsThreeStrideTwoConvolutions) {
  // The values match three roundings-up of halving, for example 100 → 50 → 25 → 13 and 801 → 401 →
  // 201 → 101. Zero frames still give one output frame.
  const std::pair<int, int> cases[] = {{0, 1},  {1, 1},    {8, 1},    {9, 2},    {16, 2},
                                       {17, 3}, {100, 13}, {200, 25}, {801, 101}};
  for (const auto& [frames, expected] : cases) {
    SCOPED_TRACE(frames);
    EXPECT_EQ(ConvOutputFrames(frames), expected);
  }
}

// The whole-recording counts against the same counts summed over chunks of 100 frames, and the
// app count against its closed form, for every frame count where they are claimed to agree.
TEST(TokenCount, AgreesWithChunkSumsUpTo819222Frames) {
  // The reference form is 13 per full 100-frame chunk plus ceil(rest / 8). For 250 frames that is
  // 2 × 13 + 57 / 8 = 33. The app count adds 13 × rest / 100 to it, giving 33 + 6 = 39; this holds
  // only up to 819222 frames.
  for (int frames = 0; frames <= 1'000'000; ++frames) {
    const int full = frames / 100, rest = frames % 100;
    const int reference = ReferenceTokenCount(frames);
    ASSERT_EQ(reference, 13 * full + (rest + 7) / 8) << frames;
    ASSERT_EQ(reference, full * ConvOutputFrames(100) + (rest ? ConvOutputFrames(rest) : 0))
        << frames;
    if (frames > 819'222) continue;
    const int app = AppTokenCount(frames);
    ASSERT_EQ(app, reference + 13 * rest / 100) << frames;
    ASSERT_EQ(app, 13 * full + AppTokenCount(rest)) << frames;
    ASSERT_GE(app, reference) << frames;
    ASSERT_EQ(app > reference, rest >= 8) << frames;
  }
  // The first frame count where single-precision rounding adds one more token.
  EXPECT_EQ(13 * 8192 + AppTokenCount(23), 106'501);
  EXPECT_EQ(AppTokenCount(819'223), 106'502);
  EXPECT_EQ(ReferenceTokenCount(819'223), 106'499);
}

TEST(AppTokenCount, MatchesNumpyReference) {
  test_support::TempDir dir;
  const auto out = dir.path() / "counts.bin";
  // Runs the NumPy script through the shell with the project's Python, writing its pairs to
  // counts.bin.
  const std::string command = std::string(PROJECT_PYTHON) + " " + PROJECT_SOURCE_DIR +
                              "/tests/core/audio_tokens_reference.py " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string bytes = test_support::ReadFile(out);
  ASSERT_EQ(bytes.size() % 8, 0u);
  // Reads a little-endian int32: the byte at `at` is the least significant.
  auto read = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(bytes[at + b]);
    return static_cast<std::int32_t>(v);
  };
  const std::size_t pairs = bytes.size() / 8;
  // The file holds (frames, expected) pairs; more than a million are required. Only the first five
  // mismatches are reported, but all of them are counted.
  ASSERT_GT(pairs, 1'000'000u);
  int mismatches = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const int frames = read(8 * i), expected = read(8 * i + 4);
    if (AppTokenCount(frames) != expected && ++mismatches <= 5) {
      ADD_FAILURE() << frames << " frames: " << AppTokenCount(frames) << " != " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A buffer is silent when none of its first `count` samples has a magnitude reaching the
// threshold. NaN fails every comparison and so never counts, zero reaches a threshold of 0, and a
// null pointer with a count of zero is silent.
TEST(PeakIsSilent, StopsAtTheFirstSampleReachingTheThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float below = std::nextafter(0.001f, 0.0f);
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::size_t count;
    float threshold;
    bool expected;
  };
  const Case cases[] = {
      {"no samples", {}, 0, 0.001f, true},
      {"no samples, threshold 0", {}, 0, 0.0f, true},
      {"all just below", {below, -below, 0.0f}, 3, 0.001f, true},
      {"exactly the threshold", {0.0f, 0.001f}, 2, 0.001f, false},
      {"exactly minus the threshold", {-0.001f}, 1, 0.001f, false},
      {"NaN never reaches it", {nan, -nan, 0.0f}, 3, 0.001f, true},
      {"NaN then a loud sample", {nan, 0.5f}, 2, 0.001f, false},
      {"infinity", {-inf}, 1, 0.001f, false},
      {"zero reaches threshold 0", {0.0f}, 1, 0.0f, false},
      {"only the first count samples", {0.0f, 1.0f}, 1, 0.001f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PeakIsSilent(c.samples.data(), c.count, c.threshold), c.expected);
  }
  EXPECT_TRUE(PeakIsSilent(nullptr, 0, 0.001f));
}

}  // namespace
}  // namespace qwen3_asr
