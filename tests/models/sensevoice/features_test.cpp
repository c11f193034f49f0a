/*
 * Checks the SenseVoice front end: the log mel filter bank from Fbank, and the stacked, optionally
 * normalised rows from Features. The fixture writes two model directories from the same real-width
 * fixture, one plain and one with CMVN statistics, and each test loads the one it needs. Shapes,
 * stacking, the silence floor and the CMVN arithmetic are checked directly. A numpy script
 * supplies the reference banks and stacked features for the last test.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "models/sensevoice/model.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/sensevoice_dir.h"
#include "tests/support/temp_dir.h"

namespace sensevoice {
namespace {

namespace mx = mlx::core;

// Draws samples from a seeded random array, so every run feeds the same audio.
std::vector<float> Noise(int samples, std::uint64_t seed, float scale) {
  return test_support::FloatValues(test_support::RandomArray({samples}, seed, scale));
}

// Copies row `row` of a row-major matrix flattened with `width` values per row; row 2 of width 80
// is values 160 to 239.
std::vector<float> Row(const std::vector<float>& values, int width, int row) {
  return {values.begin() + static_cast<std::ptrdiff_t>(row) * width,
          values.begin() + static_cast<std::ptrdiff_t>(row + 1) * width};
}

class SenseVoiceFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both directories share the real front end, and only the cmvn one carries statistics, so
    // comparing their outputs isolates the CMVN step.
    test_support::WriteSenseVoiceDir(dir_.path() / "plain", test_support::RealFrontEndSenseVoice());
    test_support::SenseVoiceFixture with_cmvn = test_support::RealFrontEndSenseVoice();
    with_cmvn.cmvn = true;
    test_support::WriteSenseVoiceDir(dir_.path() / "cmvn", with_cmvn);
  }

  test_support::TempDir dir_;
};

// 25 ms windows every 10 ms without edge padding, then groups of 7 every 6 frames.
TEST_F(SenseVoiceFrontEnd, FrameCountsFollowTheWindowAndHop) {
  const SenseVoiceModel model(dir_.path() / "plain");
  struct Case {
    int samples;
    int frames;
    int stacked;
  };
  // Frames are 1 + (samples - 400) / 160 once a full 400-sample window fits: 559 gives 1 + 159/160
  // = 1, 560 gives 2, and 16000 gives 1 + 15600/160 = 98. Stacked rows are frames divided by 6 and
  // rounded up: 98 gives 17, and 1 or 2 give 1.
  for (const Case& c : {Case{0, 0, 0}, Case{399, 0, 0}, Case{400, 1, 1}, Case{559, 1, 1},
                        Case{560, 2, 1}, Case{16000, 98, 17}}) {
    SCOPED_TRACE(c.samples);
    // At least one sample is drawn, so the zero case still has a source vector; the audio is then
    // cut to the case's length.
    const std::vector<float> samples = Noise(std::max(c.samples, 1), 3, 0.1f);
    const std::vector<float> audio(samples.begin(), samples.begin() + c.samples);
    const mx::array fbank = model.Fbank(audio);
    const mx::array features = model.Features(audio);
    // Shapes are known before evaluation; the eval below then makes the lazy graph actually run,
    // including for the empty and too-short inputs.
    EXPECT_EQ(fbank.shape(), (mx::Shape{c.frames, 80}));
    EXPECT_EQ(features.shape(), (mx::Shape{c.stacked, 560}));
    EXPECT_EQ(fbank.dtype(), mx::float32);
    EXPECT_EQ(features.dtype(), mx::float32);
    mx::eval(fbank, features);
  }
}

TEST_F(SenseVoiceFrontEnd, StacksFramesAroundEverySixthWithClampedEdges) {
  const SenseVoiceModel model(dir_.path() / "plain");
  const std::vector<float> samples = Noise(16000, 5, 0.1f);
  const std::vector<float> fbank = test_support::FloatValues(model.Fbank(samples));
  const std::vector<float> features = test_support::FloatValues(model.Features(samples));
  ASSERT_EQ(features.size(), 17u * 560);
  struct Case {
    int stacked_row;
    std::vector<int> frames;
  };
  // Row r is centred on frame 6r with three neighbours on each side. Indices below 0 repeat frame
  // 0. Indices past 97, the last of 98 frames, repeat frame 97, so row 16 around frame 96 ends 97,
  // 97, 97.
  for (const Case& c : {Case{0, {0, 0, 0, 0, 1, 2, 3}}, Case{1, {3, 4, 5, 6, 7, 8, 9}},
                        Case{16, {93, 94, 95, 96, 97, 97, 97}}}) {
    SCOPED_TRACE(c.stacked_row);
    std::vector<float> expected;
    for (int frame : c.frames) {
      const std::vector<float> row = Row(fbank, 80, frame);
      expected.insert(expected.end(), row.begin(), row.end());
    }
    // Each stacked row is its seven 80-value bank rows laid end to end, and the 560 values are
    // compared exactly.
    EXPECT_EQ(Row(features, 560, c.stacked_row), expected);
  }
}

// 0.5 x 32768 sums exactly in every frame, so DC removal leaves zeros: the floor everywhere.
TEST_F(SenseVoiceFrontEnd, ConstantInputGivesTheFloor) {
  const SenseVoiceModel model(dir_.path() / "plain");
  const std::vector<float> fbank =
      test_support::FloatValues(model.Fbank(std::vector<float>(4000, 0.5f)));
  // 4000 samples give 1 + 3600/160 = 23 frames of 80 bands.
  ASSERT_EQ(fbank.size(), 23u * 80);
  for (float value : fbank) ASSERT_FLOAT_EQ(value, std::log(1e-10f));
}

TEST_F(SenseVoiceFrontEnd, CmvnAddsTheShiftThenScales) {
  const SenseVoiceModel plain(dir_.path() / "plain");
  const SenseVoiceModel normalised(dir_.path() / "cmvn");
  const auto fixture = test_support::RealFrontEndSenseVoice();
  const std::vector<float> shift = test_support::CmvnShift(fixture);
  const std::vector<float> scale = test_support::CmvnScale(fixture);
  const std::vector<float> samples = Noise(8000, 9, 0.2f);
  const std::vector<float> raw = test_support::FloatValues(plain.Features(samples));
  const std::vector<float> done = test_support::FloatValues(normalised.Features(samples));
  ASSERT_EQ(raw.size(), done.size());
  ASSERT_EQ(raw.size() % 560, 0u);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Column i % 560 picks the per-dimension statistic, so every stacked row uses the same 560
    // shifts and scales.
    ASSERT_FLOAT_EQ(done[i], (raw[i] + shift[i % 560]) * scale[i % 560]) << "at " << i;
  }
}

// The filter bank against the float64 numpy reference. A float32 spectrum carries an error in
// proportion to the frame's strongest band, so log energies far below it (e^-20: 2e-9 of the
// peak) move by up to about 1e-3 while their energies stay exact to 1e-5 of the peak. Log
// energies are therefore compared within 1e-4 on bands within e^-10 of their frame's peak, and
// energies everywhere relative to that peak.
void ExpectFbankNear(const mx::array& ours, const std::filesystem::path& reference) {
  const mx::array theirs = mx::load(reference.string());
  ASSERT_EQ(ours.shape(), theirs.shape());
  const int bands = ours.shape(1);
  const std::vector<float> a = test_support::FloatValues(ours);
  const std::vector<float> b = test_support::FloatValues(theirs);
  float worst_log = 0.0f;
  double worst_energy = 0.0;
  // Each frame is one row of `bands` values. Its peak is taken from the reference, so both sides
  // are judged against the same scale.
  for (std::size_t start = 0; start < b.size(); start += bands) {
    const float peak = *std::max_element(b.begin() + start, b.begin() + start + bands);
    for (std::size_t i = start; i < start + bands; ++i) {
      // Only bands within 10 of the frame's peak count toward the log error; quieter bands are
      // checked through their energies alone.
      if (b[i] >= peak - 10.0f) worst_log = std::max(worst_log, std::abs(a[i] - b[i]));
      // exp(value - peak) turns each log energy into a fraction of the frame's peak: a band at the
      // peak counts 1, and one 20 below counts about 2e-9.
      worst_energy = std::max(
          worst_energy, std::abs(std::exp(double{a[i]} - peak) - std::exp(double{b[i]} - peak)));
    }
  }
  EXPECT_LE(worst_log, 1e-4f);
  EXPECT_LE(worst_energy, 1e-5);
}

// Filter bank, then stacking and CMVN of that bank, against the numpy reference.
TEST_F(SenseVoiceFrontEnd, MatchesTheReference) {
  const auto speech_file = dir_.path() / "speech.npy";
  // In "speech" mode the reference script writes a recording to speech.npy for the speech cases.
  test_support::RunPython("tests/models/sensevoice/features_reference.py",
                          {"speech", speech_file.string()});
  const std::vector<float> speech = test_support::FloatValues(mx::load(speech_file.string()));
  // More than 32000 samples is over two seconds at 16 kHz.
  ASSERT_GT(speech.size(), 32000u);
  struct Case {
    const char* name;
    std::vector<float> samples;
    const char* model;
  };
  // A length such as 24011 leaves a partial final hop. The quiet noise pairs very low levels with
  // CMVN.
  const std::vector<Case> cases = {
      {"noise", Noise(24011, 13, 0.3f), "plain"},
      {"quiet noise, CMVN", Noise(5000, 17, 0.001f), "cmvn"},
      {"speech", speech, "plain"},
      {"speech, CMVN", speech, "cmvn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model_dir = dir_.path() / c.model;
    const auto input = dir_.path() / "samples.npy";
    const auto fbank_file = dir_.path() / "fbank.npy";
    const auto ours_file = dir_.path() / "ours.npy";
    const auto features_file = dir_.path() / "features.npy";
    const SenseVoiceModel model(model_dir);
    const mx::array fbank = model.Fbank(c.samples);
    mx::save(input.string(),
             mx::array(c.samples.data(), {static_cast<int>(c.samples.size())}, mx::float32));
    mx::save(ours_file.string(), fbank);
    test_support::RunPython(
        "tests/models/sensevoice/features_reference.py",
        {"fbank", input.string(), "16000", "25", "10", "80", fbank_file.string()});
    // The reference stacks our own bank, not its own, so the feature comparison measures only
    // stacking and CMVN (taken from model_dir) and not the bank's float32 error.
    test_support::RunPython(
        "tests/models/sensevoice/features_reference.py",
        {"stack", ours_file.string(), "7", "6", model_dir.string(), features_file.string()});
    ExpectFbankNear(fbank, fbank_file);
    EXPECT_LE(
        test_support::MaxAbsDifference(model.Features(c.samples), mx::load(features_file.string())),
        1e-5f);
  }
}

}  // namespace
}  // namespace sensevoice
