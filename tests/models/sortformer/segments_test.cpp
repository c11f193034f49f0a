/*
 * Table-driven tests of ProbabilitiesToSegments, which turns a frame-major block of per-speaker
 * probabilities into timed speaker segments. Expected times come from At, which computes frame *
 * kFrame in float32, so start and end are compared exactly. The cases pin each boundary with
 * std::nextafter: threshold strictness, min_duration, and merge_gap. They also cover dropping
 * before merging, NaN, ordering, reading only the first frames, and empty, zero and negative
 * sizes. The last test checks that too few values are refused.
 */
#include "models/sortformer/segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace sortformer {
namespace {

constexpr float kFrame = 0.08f;

// The float32 time of a frame boundary, as the frame duration times the frame number.
float At(int frame) { return kFrame * static_cast<float>(frame); }

struct Expected {
  int start_frame;
  int end_frame;
  int speaker;
};

struct Case {
  std::string name;
  std::vector<float> probabilities;  // frame-major
  // Only the first frames * speakers values are read; zero or negative frames, or zero speakers,
  // give no segments.
  int frames;
  int speakers;
  float threshold;
  float min_duration;
  float merge_gap;
  std::vector<Expected> expected;
};

TEST(ProbabilitiesToSegments, FollowsTheRunMergeAndOrderRules) {
  // Frames 0 and 1 and frame 4 are on, giving runs [0, 2) and [4, 5) separated by two silent
  // frames.
  const std::vector<float> example = {0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f};
  // The gap of the example, [0, 0.16] to [0.32, 0.4], in float32.
  const float example_gap = At(4) - At(2);
  // This is the float32 length of the two-frame run [1, 3) used by the minimum-duration cases.
  const float run_length = At(3) - At(1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // clang-format off
  const std::vector<Case> cases = {
      // name, probabilities, frames, speakers, threshold, min_duration, merge_gap, expected
      {"merge example", example, 8, 1, 0.5f, 0.0f, 0.18f, {{0, 5, 0}}},
      {"merge example without merging", example, 8, 1, 0.5f, 0.0f, 0.0f,
       {{0, 2, 0}, {4, 5, 0}}},
      {"gap equal to the merge gap", example, 8, 1, 0.5f, 0.0f, example_gap, {{0, 5, 0}}},
      {"gap just above the merge gap", example, 8, 1, 0.5f, 0.0f,
       std::nextafter(example_gap, 0.0f), {{0, 2, 0}, {4, 5, 0}}},
      {"merges chain", {0.9f, 0.1f, 0.9f, 0.1f, 0.9f, 0.1f}, 6, 1, 0.5f, 0.0f, 0.1f,
       {{0, 5, 0}}},
      {"minimum duration equal to the run", {0.1f, 0.9f, 0.9f, 0.1f}, 4, 1, 0.5f, run_length,
       0.0f, {{1, 3, 0}}},
      {"minimum duration above the run", {0.1f, 0.9f, 0.9f, 0.1f}, 4, 1, 0.5f,
       std::nextafter(run_length, 1.0f), 0.0f, {}},
      {"short runs are dropped before merging", {0.9f, 0.1f, 0.9f, 0.1f}, 4, 1, 0.5f, 0.1f, 1.0f,
       {}},
      {"probability equal to the threshold", {0.5f, 0.6f, 0.5f, 0.6f}, 4, 1, 0.5f, 0.0f, 0.0f,
       {{1, 2, 0}, {3, 4, 0}}},
      {"NaN is not speech", {0.9f, nan, 0.9f}, 3, 1, 0.5f, 0.0f, 0.0f, {{0, 1, 0}, {2, 3, 0}}},
      {"run to the last frame", {0.1f, 0.9f, 0.9f}, 3, 1, 0.5f, 0.0f, 0.0f, {{1, 3, 0}}},
      // Two speakers, frame-major: frame i holds (speaker 0, speaker 1).
      {"equal starts in speaker order", {0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f}, 3, 2, 0.5f, 0.0f,
       0.0f, {{1, 3, 0}, {1, 2, 1}}},
      {"an earlier speaker 1 comes first", {0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f}, 3, 2, 0.5f,
       0.0f, 0.0f, {{0, 2, 1}, {1, 2, 0}}},
      {"only the first frames of a longer block are read", {0.9f, 0.9f, 0.9f}, 2, 1, 0.5f, 0.0f,
       0.0f, {{0, 2, 0}}},
      {"all below the threshold", {0.1f, 0.2f, 0.3f}, 3, 1, 0.5f, 0.0f, 0.0f, {}},
      {"no frames", {}, 0, 2, 0.5f, 0.0f, 0.0f, {}},
      {"no speakers", {0.9f}, 1, 0, 0.5f, 0.0f, 0.0f, {}},
      {"negative frames", {0.9f}, -1, 1, 0.5f, 0.0f, 0.0f, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases show the rules. A frame is speech only when its probability is strictly above the
    // threshold, so 0.5 and NaN are off. Runs shorter than min_duration are dropped before gaps no
    // wider than merge_gap are joined, so equality both keeps and merges. Output is sorted by
    // start, then speaker.
    const auto segments = ProbabilitiesToSegments(c.probabilities, c.frames, c.speakers, kFrame,
                                                  c.threshold, c.min_duration, c.merge_gap);
    // ASSERT stops the case on a count mismatch, so the loop below never indexes past either
    // vector.
    ASSERT_EQ(segments.size(), c.expected.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(segments[i].start, At(c.expected[i].start_frame));
      EXPECT_EQ(segments[i].end, At(c.expected[i].end_frame));
      EXPECT_EQ(segments[i].speaker, c.expected[i].speaker);
    }
  }
}

// The literal 0.08f is used directly: the start is exactly 0, and the merged end, frame 5, is
// compared within float ulps of 0.4.
TEST(ProbabilitiesToSegments, MergeExampleEndsAtTheFloat32FifthFrame) {
  const auto segments = ProbabilitiesToSegments({0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, 8,
                                                1, 0.08f, 0.5f, 0.0f, 0.18f);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, 0.0f);
  EXPECT_FLOAT_EQ(segments[0].end, 0.4f);
}

TEST(ProbabilitiesToSegments, RefusesTooFewValues) {
  // Two frames of two speakers need four values, but three are given.
  EXPECT_THROW(ProbabilitiesToSegments({0.9f, 0.9f, 0.9f}, 2, 2, kFrame, 0.5f, 0.0f, 0.0f),
               std::invalid_argument);
}

}  // namespace
}  // namespace sortformer
