/*
 * Checks the Cohere front end: the analysis window against a Python reference and the diarization
 * model's window, LogMel against the diarization FeatureExtractor, the number of frames per sample
 * count, the empty and one-sample cases worked by hand, and the deviation NormalizeBands divides
 * by. Each model test loads the small fixture written to a temporary directory.
 */
#include "models/cohere_stt/features.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "models/cohere_stt/model.h"
#include "models/sortformer/features.h"
#include "tests/support/cohere_dir.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

// Seeded noise at scale 0.1; each caller picks the seed, so every count gets fixed samples.
std::vector<float> Noise(int count, std::uint64_t seed) {
  return test_support::FloatValues(test_support::RandomArray({count}, seed, 0.1f));
}

// The reference script, run in its constants mode, writes window.npy into the temporary directory,
// and the window is compared with it entry by entry.
TEST(AnalysisWindow, FollowsTheSinglePrecisionRecipe) {
  test_support::TempDir out;
  test_support::RunPython("tests/models/cohere_stt/model_reference.py",
                          {"constants", out.path().string(), "4", "8"});
  const std::vector<float> expected =
      test_support::FloatValues(mx::load((out.path() / "window.npy").string()));
  const std::vector<float> window = test_support::FloatValues(AnalysisWindow());
  ASSERT_EQ(window.size(), 512u);
  for (int i = 0; i < 512; ++i) {
    SCOPED_TRACE(i);
    // numpy's float32 cosine may differ from the C library's in the last place.
    EXPECT_NEAR(window[i], expected[i], 1.2e-7f);
  }
  // A 400-point window centred in 512 entries leaves (512 - 400) / 2 = 56 zeros at each end,
  // entries 0 to 55 and 456 to 511; entries 56 and 455 are the window's own zero end points.
  for (int zero : {0, 55, 56, 455, 456, 511}) EXPECT_EQ(window[zero], 0.0f) << zero;
  // The two middle entries hold the same peak value.
  EXPECT_FLOAT_EQ(window[255], 0.9999845f);
  EXPECT_FLOAT_EQ(window[256], 0.9999845f);
  EXPECT_EQ(window, sortformer::CenteredWindow(400, 512));
}

// Before its normalisation the front end is the NeMo-style one of the diarization model.
TEST(LogMel, MatchesTheDiarizationFrontEnd) {
  test_support::CohereFixture fixture;
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path(), fixture);
  const CohereModel model(dir.path());
  sortformer::ProcessorConfig settings;
  // Matches the band count to the fixture so both produce the same shape; the comparison allows
  // 1e-5 absolute error and no relative one.
  settings.feature_size = fixture.feat_in;
  const sortformer::FeatureExtractor extractor(settings);
  for (int count : {2, 161, 4000, 16000}) {
    SCOPED_TRACE(count);
    const std::vector<float> samples = Noise(count, count);
    const mx::array ours = LogMel(samples, model.window(), model.mel_filters());
    const mx::array theirs = extractor(samples);
    ASSERT_EQ(ours.shape(), theirs.shape());
    EXPECT_TRUE(mx::allclose(ours, theirs, /*rtol=*/0.0, /*atol=*/1e-5).item<bool>());
  }
}

// Frames number samples / 160 + 1: 16159 samples give 100 + 1 = 101, and one more sample gives
// 102.
TEST(LogMel, FramesEvery160SamplesFromNoSampleOn) {
  test_support::CohereFixture fixture;
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path(), fixture);
  const CohereModel model(dir.path());
  for (const auto& [count, frames] : std::vector<std::pair<int, int>>{
           {0, 1}, {1, 1}, {159, 1}, {160, 2}, {16000, 101}, {16159, 101}, {16160, 102}}) {
    SCOPED_TRACE(count);
    const std::vector<float> samples = Noise(count, 3 + count);
    const mx::array normalised = model.Features(samples);
    EXPECT_EQ(normalised.shape(), (mx::Shape{1, fixture.feat_in, frames}));
    mx::eval(normalised);
  }
  // No samples: one frame of zeros, every band at ln(2^-24), normalised to zero.
  for (float value : test_support::FloatValues(LogMel({}, model.window(), model.mel_filters()))) {
    EXPECT_FLOAT_EQ(value, std::log(std::ldexp(1.0f, -24)));
  }
  // A single frame is its own mean, so normalising leaves zero in every band.
  for (float value : test_support::FloatValues(model.Features({}))) EXPECT_EQ(value, 0.0f);
}

// One sample is not emphasised: it lands at window entry 256 of the only frame, an impulse whose
// power is the same in every bin, so band m holds ln(a^2 * (sum of its filter) + 2^-24).
TEST(LogMel, OneSampleIsAnImpulseAtTheWindowCentre) {
  test_support::CohereFixture fixture;
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path(), fixture);
  const CohereModel model(dir.path());
  const float sample = 0.5f;
  const std::vector<float> log_mel =
      test_support::FloatValues(LogMel({sample}, model.window(), model.mel_filters()));
  const std::vector<float> filters = test_support::FloatValues(model.mel_filters());
  // Window entry 256 was checked above as 0.9999845, so the impulse's amplitude is just under 0.5.
  const double amplitude = sample * test_support::FloatValues(model.window())[256];
  ASSERT_EQ(log_mel.size(), static_cast<std::size_t>(fixture.feat_in));
  for (int band = 0; band < fixture.feat_in; ++band) {
    double area = 0.0;
    // Filters are laid out bin-major as [257][feat_in], one row per frequency bin of a 512-entry
    // frame (512 / 2 + 1), so a band's area is the sum down its column.
    for (int bin = 0; bin < 257; ++bin) area += filters[bin * fixture.feat_in + band];
    const double expected = std::log(amplitude * amplitude * area + std::ldexp(1.0, -24));
    EXPECT_NEAR(log_mel[band], expected, 1e-5) << band;
  }
}

TEST(NormalizeBands, UsesThePopulationDeviation) {
  // One band over four frames: mean 2.5, population variance 1.25.
  const mx::array band = mx::reshape(mx::array({1.0f, 2.0f, 3.0f, 4.0f}), {1, 1, 4});
  const std::vector<float> out = test_support::FloatValues(NormalizeBands(band));
  // The 1e-5 is added to the square root, not to the variance under it; sqrt(1.25) is about 1.118,
  // so the outputs are about ±1.34 and ±0.45.
  const float deviation = std::sqrt(1.25f) + 1e-5f;
  const std::vector<float> expected = {-1.5f / deviation, -0.5f / deviation, 0.5f / deviation,
                                       1.5f / deviation};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
}

}  // namespace
}  // namespace cohere_stt
