// The converted real model against the silero-vad package's own runtime (its ONNX model run by
// onnxruntime) on synthesised speech, noisy speech, noise and silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "models/silero_vad/detector.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace silero_vad {
namespace {

// Holds the converted model under model/ and the package under package/.
const std::filesystem::path kPackageDir = PROJECT_SOURCE_DIR "/.deps/silero-vad";

using test_support::ReadFloats;

class RealSileroVad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops each test with the fetch hint when the converted model is absent.
    ASSERT_TRUE(std::filesystem::exists(kPackageDir / "model" / "config.json"))
        << "the real model is missing: run scripts/fetch-silero-vad.sh";
  }
};

TEST_F(RealSileroVad, MatchesOnnxRuntimeChunkByChunk) {
  test_support::TempDir dir;
  // The script prints one recording name per line. It leaves NAME.f32 samples and
  // NAME.probabilities.f32 reference outputs in dir, which the loop reads.
  const auto names = test_support::RunPython(
      "tests/models/silero_vad/onnx_reference.py",
      {(kPackageDir / "package/silero_vad/data/silero_vad.onnx").string(), dir.path().string()});
  const SileroVAD model(kPackageDir / "model");

  std::istringstream lines(names);
  int recordings = 0;
  for (std::string name; std::getline(lines, name);) {
    SCOPED_TRACE(name);
    ++recordings;
    const auto samples = ReadFloats(dir.path() / (name + ".f32"));
    const auto expected = ReadFloats(dir.path() / (name + ".probabilities.f32"));
    const auto actual = model.PredictProbabilities(samples);
    // (n + 511) / 512 counts the started 512-sample chunks; for example, 1000 samples give 2.
    ASSERT_EQ(actual.size(), (samples.size() + 511) / 512);
    ASSERT_EQ(actual.size(), expected.size());
    float largest = 0.0f;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      largest = std::max(largest, std::abs(actual[i] - expected[i]));
      // A 1e-4 tolerance per chunk. The largest difference is printed, so drift below the
      // tolerance stays visible.
      EXPECT_NEAR(actual[i], expected[i], 1e-4) << "chunk " << i;
    }
    std::cout << name << ": " << actual.size() << " chunks, largest difference " << largest << "\n";
    if (name == "speech") {
      // The recording has speech: some chunks are confidently speech, others silence.
      EXPECT_GT(*std::max_element(actual.begin(), actual.end()), 0.9f);
      EXPECT_LT(*std::min_element(actual.begin(), actual.end()), 0.1f);
    }
  }
  // Fails if the script printed more or fewer than four names, which would add or skip
  // comparisons.
  EXPECT_EQ(recordings, 4);
}

TEST_F(RealSileroVad, StreamingEqualsWholeSignalExactly) {
  const SileroVAD model(kPackageDir / "model");
  std::vector<float> samples(300 * 512);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // A 0.05 rad/sample sine under a slow 0.0007 rad/sample envelope. It fills exactly 300 chunks,
    // so no padding enters the comparison.
    samples[i] =
        0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
  }
  const auto whole = model.PredictProbabilities(samples);
  StreamState state;
  std::vector<float> streamed;
  for (std::size_t offset = 0; offset < samples.size(); offset += kChunkSamples) {
    streamed.push_back(model.Feed(samples.data() + offset, state));
  }
  // Exact equality between the two paths on the real weights.
  EXPECT_EQ(streamed, whole);
}

}  // namespace
}  // namespace silero_vad
