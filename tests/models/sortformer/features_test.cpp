/*
 * Checks the Sortformer front end: how many frames FeatureExtractor yields for a sample count and
 * configuration, which inputs and settings it refuses, what silence maps to, and that it keeps the
 * tables it builds. The window, mel filter bank and full log-mel output are also compared with
 * references that test_support::SortformerFeaturesReference computes into a temporary directory,
 * using the two helpers defined first.
 */
#include "models/sortformer/features.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/sortformer_dir.h"
#include "tests/support/temp_dir.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;

// Distance in representable floats; 0 for equal values, 1 for neighbours.
std::int64_t UlpDistance(float a, float b) {
  // Maps a float's bits to an integer that grows with the float's value: non-negative floats keep
  // their bits and negative ones become INT32_MIN - bits, so both zeros map to 0 and the smallest
  // negative denormal maps to -1.
  auto ordered = [](float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits < 0 ? std::int64_t{INT32_MIN} - bits : std::int64_t{bits};
  };
  // Both ordered values fit in int64, so the difference cannot overflow even for floats of
  // opposite sign.
  return std::llabs(ordered(a) - ordered(b));
}

// Copies into a row-major buffer and evaluates it before data<float>() reads raw memory; the
// extractor's output is float32, as the tests check.
std::vector<float> Values(const mx::array& array) {
  mx::array contiguous = mx::contiguous(array);
  mx::eval(contiguous);
  return {contiguous.data<float>(), contiguous.data<float>() + contiguous.size()};
}

TEST(FeatureExtractor, ShapesFollowTheFrameCount) {
  ProcessorConfig odd_fft;
  odd_fft.n_fft = 511;
  struct Case {
    const char* name;
    ProcessorConfig config;
    std::size_t samples;
    int frames;
  };
  // The counts follow the formula of the two-tone test, (samples + 2*(n_fft/2) - n_fft) / hop + 1,
  // with the hop of 160 these cases imply: an even n_fft cancels out, so 16000 samples give 101
  // frames, while n_fft 511 leaves one sample short, so 160 samples give (160 - 1)/160 + 1 = 1 and
  // 161 give 2.
  const Case cases[] = {
      {"two samples", {}, 2, 1},
      {"one hop", {}, 160, 2},
      {"80 ms", {}, 1280, 9},
      {"one second", {}, 16000, 101},
      {"odd FFT, one hop", odd_fft, 160, 1},
      {"odd FFT, one hop and one", odd_fft, 161, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureExtractor extractor(c.config);
    mx::array features = extractor(std::vector<float>(c.samples, 0.1f));
    // Output is [batch 1, feature_size bands, frames].
    EXPECT_EQ(features.shape(), (mx::Shape{1, c.config.feature_size, c.frames}));
    EXPECT_EQ(features.dtype(), mx::float32);
  }
}

TEST(FeatureExtractor, RefusesFewerThanTwoSamples) {
  FeatureExtractor extractor{ProcessorConfig{}};
  for (std::size_t n : {0u, 1u}) {
    SCOPED_TRACE(n);
    try {
      extractor(std::vector<float>(n, 0.5f));
      FAIL() << "accepted " << n << " samples";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Sortformer needs at least two samples");
    }
  }
}

TEST(FeatureExtractor, RefusesSettingsWithoutAResult) {
  // Builds a default configuration with one field changed, so each case trips exactly one check.
  auto with = [](auto change) {
    ProcessorConfig config;
    change(config);
    return config;
  };
  struct Case {
    ProcessorConfig config;
    const char* message;
  };
  // 513 is rejected while 512 passes below, so the default n_fft is 512; a negative win_length
  // reports the lower bound, not the n_fft bound.
  const Case cases[] = {
      {with([](auto& c) { c.win_length = 513; }), "Sortformer win_length must not exceed n_fft"},
      {with([](auto& c) { c.win_length = 1; }), "Sortformer win_length must be at least 2"},
      {with([](auto& c) { c.win_length = -400; }), "Sortformer win_length must be at least 2"},
      {with([](auto& c) { c.hop_length = 0; }), "Sortformer hop_length must be positive"},
      {with([](auto& c) { c.n_fft = -512; }), "Sortformer n_fft must be positive"},
      {with([](auto& c) { c.feature_size = 0; }), "Sortformer feature_size must be positive"},
      {with([](auto& c) { c.sampling_rate = 0; }), "Sortformer sampling_rate must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      FeatureExtractor extractor(c.config);
      FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // A window as long as the FFT is fine.
  EXPECT_NO_THROW(FeatureExtractor(with([](auto& c) { c.win_length = 512; })));
}

// All-zero samples give zero mel power, so every value must be exactly the log of the 2^-24 guard;
// ASSERT_EQ stops at the first value that differs by even one bit.
TEST(FeatureExtractor, SilenceIsTheLogOfTheGuard) {
  FeatureExtractor extractor{ProcessorConfig{}};
  const float expected = std::log(std::ldexp(1.0f, -24));  // -16.635532
  ASSERT_FLOAT_EQ(expected, -16.635532f);
  for (float value : Values(extractor(std::vector<float>(16000, 0.0f)))) {
    ASSERT_EQ(value, expected);
  }
}

TEST(FeatureExtractor, HoldsItsTablesAsBuilt) {
  ProcessorConfig config;
  config.feature_size = 64;
  config.n_fft = 400;
  config.win_length = 320;
  FeatureExtractor extractor(config);
  // The extractor's tables must equal the free functions given the same rate, sizes and band
  // count; the filter bank holds 400/2 + 1 = 201 bins for each of 64 bands.
  EXPECT_EQ(extractor.mel_filters(), MelFilterBank(16000, 400, 64));
  EXPECT_EQ(extractor.window(), CenteredWindow(320, 400));
  EXPECT_EQ(extractor.mel_filters().size(), 201u * 64u);
}

TEST(CenteredWindow, PadsTheHannWindowWithZeros) {
  struct Case {
    const char* name;
    int win_length;
    int n_fft;
    int front_zeros;  // padding before the Hann values
    int back_zeros;   // padding after them
  };
  // The difference n_fft - win_length is split in half with the odd zero at the back: 512 - 401 =
  // 111 gives 55 in front and 56 behind.
  const Case cases[] = {
      {"default 400 in 512", 400, 512, 56, 56},
      {"no padding", 512, 512, 0, 0},
      {"odd difference puts the extra zero behind", 401, 512, 55, 56},
      {"window longer than the FFT is returned whole", 600, 512, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> window = CenteredWindow(c.win_length, c.n_fft);
    const std::vector<float> hann = SymmetricHannWindow(c.win_length);
    ASSERT_EQ(window.size(), static_cast<std::size_t>(c.front_zeros + c.win_length + c.back_zeros));
    for (int i = 0; i < c.front_zeros; ++i) EXPECT_EQ(window[i], 0.0f) << i;
    for (int i = 0; i < c.win_length; ++i) EXPECT_EQ(window[c.front_zeros + i], hann[i]) << i;
    for (int i = 0; i < c.back_zeros; ++i) {
      EXPECT_EQ(window[c.front_zeros + c.win_length + i], 0.0f) << i;
    }
    // The Hann values themselves start and end at 0 and are positive between.
    EXPECT_EQ(hann.front(), 0.0f);
    EXPECT_EQ(hann.back(), 0.0f);
    EXPECT_GT(hann[1], 0.0f);
    EXPECT_GT(hann[c.win_length - 2], 0.0f);
  }
  EXPECT_TRUE(SymmetricHannWindow(0).empty());
}

TEST(CenteredWindow, MatchesAFloatReference) {
  // 1 - cos(x) keeps the cosine's absolute error: one unit in its last place, halved.
  constexpr float kCosineUlp = 0x1p-24f;
  test_support::TempDir dir;
  // 7 in 8 adds a short odd window with a single back zero.
  for (auto [win, n_fft] : {std::pair{400, 512}, {401, 512}, {512, 512}, {7, 8}}) {
    SCOPED_TRACE(std::to_string(win) + " in " + std::to_string(n_fft));
    const std::vector<float> window = CenteredWindow(win, n_fft);
    const std::vector<float> reference = test_support::SortformerFeaturesReference(
        dir.path(), "window " + std::to_string(win) + " " + std::to_string(n_fft));
    ASSERT_EQ(window.size(), reference.size());
    for (std::size_t i = 0; i < window.size(); ++i) {
      EXPECT_NEAR(window[i], reference[i], kCosineUlp) << i;
    }
  }
}

TEST(MelFilterBank, MatchesAFloatReferenceWithinOneUlp) {
  test_support::TempDir dir;
  struct Case {
    int sampling_rate;
    int n_fft;
    int n_mels;
  };
  // The Whisper framing (400-point FFT) with both of its band counts, the default 512 one, the
  // fixture's 16 bands and an odd rate.
  const Case cases[] = {{16000, 512, 80}, {16000, 400, 80},  {16000, 400, 128},
                        {16000, 512, 16}, {1800, 64, 10}};
  for (const auto& c : cases) {
    const std::string args = std::to_string(c.sampling_rate) + " " + std::to_string(c.n_fft) + " " +
                             std::to_string(c.n_mels);
    SCOPED_TRACE(args);
    const std::vector<float> table = MelFilterBank(c.sampling_rate, c.n_fft, c.n_mels);
    const std::vector<float> reference =
        test_support::SortformerFeaturesReference(dir.path(), "filters " + args);
    // The table is bin-major, n_fft/2 + 1 rows of n_mels, so 512 points and 80 bands give 257 * 80
    // entries, and entry i is bin i / n_mels, band i % n_mels.
    ASSERT_EQ(table.size(), static_cast<std::size_t>(c.n_fft / 2 + 1) * c.n_mels);
    ASSERT_EQ(table.size(), reference.size());
    int nonzero = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
      nonzero += table[i] != 0.0f;
      EXPECT_LE(UlpDistance(table[i], reference[i]), 1)
          << "bin " << i / c.n_mels << " band " << i % c.n_mels << ": " << table[i] << " vs "
          << reference[i];
    }
    EXPECT_GT(nonzero, c.n_mels);  // every band has a triangle
  }
}

TEST(FeatureExtractor, TwoToneLogMelMatchesADoubleReference) {
  test_support::TempDir dir;
  // 0.3 s plus one sample of two tones, so the last frame is partly padding.
  std::vector<float> samples(4801);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Time is kept in double and only the sum is rounded to float; the peak stays under 0.6.
    const double t = static_cast<double>(i) / 16000.0;
    samples[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440.0 * t) +
                                    0.2 * std::sin(2 * M_PI * 2500.0 * t + 0.3));
  }
  const std::string input = (dir.path() / "samples.npy").string();
  // Saved as .npy so the reference reads the very float32 samples the extractor gets.
  mx::save(input, mx::array(samples.data(), {static_cast<int>(samples.size())}, mx::float32));

  ProcessorConfig small;
  small.feature_size = 64;
  small.hop_length = 100;
  small.n_fft = 400;
  small.win_length = 400;
  small.preemphasis = 0.9f;
  for (const ProcessorConfig& config : {ProcessorConfig{}, small}) {
    const std::string args =
        std::to_string(config.sampling_rate) + " " + std::to_string(config.n_fft) + " " +
        std::to_string(config.win_length) + " " + std::to_string(config.hop_length) + " " +
        std::to_string(config.feature_size) + " " +
        std::to_string(static_cast<double>(config.preemphasis));
    SCOPED_TRACE(args);
    FeatureExtractor extractor(config);
    mx::array features = extractor(samples);
    // With the 512-point FFT and hop 160: (4801 + 512 - 512)/160 + 1 = 31 frames; with the small
    // 400 and 100: 4801/100 + 1 = 49.
    const int frames = (4801 + 2 * (config.n_fft / 2) - config.n_fft) / config.hop_length + 1;
    ASSERT_EQ(features.shape(), (mx::Shape{1, config.feature_size, frames}));
    const std::vector<float> actual = Values(features);
    const std::vector<float> reference =
        test_support::SortformerFeaturesReference(dir.path(), "logmel '" + input + "' " + args);
    ASSERT_EQ(actual.size(), reference.size());
    double worst = 0.0;
    std::size_t worst_at = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      // The reference is double, so the error is taken in double; the flat index splits as band *
      // frames + frame because the layout is [1, bands, frames].
      const double error = std::abs(static_cast<double>(actual[i]) - reference[i]);
      if (error > worst) worst = error, worst_at = i;
    }
    // An absolute bound on log values; only the worst element is reported.
    EXPECT_LT(worst, 1e-3) << "band " << worst_at / frames << " frame " << worst_at % frames << ": "
                           << actual[worst_at] << " vs " << reference[worst_at];
  }
}

}  // namespace
}  // namespace sortformer
