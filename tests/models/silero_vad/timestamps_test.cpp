#include "models/silero_vad/timestamps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace silero_vad {
namespace {

// Probabilities built from runs: {count, value}.
std::vector<float> Runs(const std::vector<std::pair<int, float>>& runs) {
  std::vector<float> out;
  for (const auto& [count, value] : runs) out.insert(out.end(), count, value);
  return out;
}

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

Ranges AsPairs(const std::vector<Timestamp>& timestamps) {
  Ranges out;
  for (const auto& t : timestamps) out.emplace_back(t.start, t.end);
  return out;
}

TimestampOptions WithOptions(float threshold, int min_speech, int min_silence, int pad) {
  TimestampOptions options;
  options.threshold = threshold;
  options.min_speech_duration_ms = min_speech;
  options.min_silence_duration_ms = min_silence;
  options.speech_pad_ms = pad;
  return options;
}

struct Case {
  std::string name;
  std::vector<float> probabilities;
  std::int64_t total;
  TimestampOptions options;
  Ranges expected;
};

TEST(ProbabilitiesToTimestamps, WorkedCases) {
  const TimestampOptions defaults;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float lower = 0.5f + -0.15f;  // the default lower threshold, as single precision
  const std::vector<Case> cases = {
      // The silence begins at 5120 and has lasted 2048 >= 1600 samples at the chunk at 7168.
      {"speech then silence", Runs({{10, 0.9f}, {10, 0.1f}}), 10240, defaults, {{0, 5600}}},
      // At most 1536 samples of silence: too short, the next speech chunk cancels it.
      {"short silence is bridged",
       Runs({{10, 0.9f}, {3, 0.1f}, {10, 0.9f}}),
       11776,
       defaults,
       {{0, 11776}}},
      {"3584 samples of speech are dropped", Runs({{7, 0.9f}, {10, 0.1f}}), 17 * 512, defaults, {}},
      {"4096 samples of speech are kept",
       Runs({{8, 0.9f}, {10, 0.1f}}),
       18 * 512,
       defaults,
       {{0, 4576}}},
      // 0.4 lies between the two thresholds: it neither starts nor ends the silence.
      {"band between thresholds",
       Runs({{10, 0.9f}, {20, 0.4f}, {5, 0.1f}}),
       17920,
       defaults,
       {{0, 15840}}},
      {"open range ends at the total", Runs({{20, 0.9f}}), 9828, defaults, {{0, 9828}}},
      {"merging after padding",
       Runs({{8, 0.9f}, {1, 0.1f}, {8, 0.9f}}),
       8704,
       WithOptions(0.5f, 250, 0, 30),
       {{0, 8704}}},
      {"padded ranges stay apart",
       Runs({{8, 0.9f}, {3, 0.1f}, {8, 0.9f}}),
       9728,
       WithOptions(0.5f, 250, 0, 30),
       {{0, 4576}, {5152, 9728}}},
      {"no minimums and no padding",
       {0.5f, 0.3f, 0.5f},
       1536,
       WithOptions(0.5f, 0, 0, 0),
       {{0, 512}, {1024, 1536}}},
      {"no probabilities", {}, 100000, defaults, {}},
      {"no probabilities and no samples", {}, 0, defaults, {}},
      // Threshold edges: a probability equal to the threshold is speech; just below is not.
      {"equal to the threshold is speech", Runs({{10, 0.5f}}), 5120, defaults, {{0, 5120}}},
      {"just below the threshold is not",
       Runs({{10, std::nextafter(0.5f, 0.0f)}}),
       5120,
       defaults,
       {}},
      {"threshold 0 makes everything speech",
       Runs({{10, 0.0f}}),
       5120,
       WithOptions(0.0f, 250, 100, 30),
       {{0, 5120}}},
      {"threshold 1 needs certainty",
       Runs({{10, 0.999f}, {10, 1.0f}}),
       10240,
       WithOptions(1.0f, 250, 100, 0),
       {{5120, 10240}}},
      // Threshold 0.1: the lower threshold is 0.01, not -0.05, so 0.005 ends speech.
      {"lower threshold floor",
       Runs({{10, 0.9f}, {10, 0.005f}}),
       10240,
       WithOptions(0.1f, 250, 100, 0),
       {{0, 5120}}},
      // The lower threshold itself is in the band; just below it a silence begins.
      {"at the lower threshold", Runs({{10, 0.9f}, {10, lower}}), 10240, defaults, {{0, 10240}}},
      {"just below the lower threshold",
       Runs({{10, 0.9f}, {10, std::nextafter(lower, 0.0f)}}),
       10240,
       defaults,
       {{0, 5600}}},
      // NaN changes nothing: not a start, not a silence, not a cancellation.
      {"NaN does not start speech", Runs({{10, nan}}), 5120, defaults, {}},
      {"NaN inside speech changes nothing",
       Runs({{5, 0.9f}, {5, nan}, {10, 0.1f}}),
       10240,
       defaults,
       {{0, 5600}}},
      {"NaN inside a silence does not cancel it",
       Runs({{10, 0.9f}, {2, 0.1f}, {1, nan}, {2, 0.1f}, {5, 0.9f}}),
       20 * 512,
       WithOptions(0.5f, 0, 64, 0),
       {{0, 5120}, {15 * 512, 20 * 512}}},
      // Padding does not pass the start of the signal or its total.
      {"padding clipped at both ends",
       Runs({{10, 0.9f}}),
       5000,
       WithOptions(0.5f, 0, 0, 100),
       {{0, 5000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsPairs(ProbabilitiesToTimestamps(c.probabilities, c.total, c.options)), c.expected);
  }
}

}  // namespace
}  // namespace silero_vad
