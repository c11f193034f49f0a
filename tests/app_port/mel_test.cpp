#include "app_port/mel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "core/log_mel.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace app_port {
namespace {

namespace mx = mlx::core;

using test_support::ReadFloats;

// The float64 Slaney table of the Whisper front end's reference (n_fft 400), as float32.
std::vector<float> Float64Reference(const test_support::TempDir& dir, int n_mels) {
  const auto out = dir.path() / "filters.f32";
  const auto tasks =
      dir.Write("tasks.txt", "filters " + std::to_string(n_mels) + " " + out.string() + "\n");
  test_support::RunPython("tests/core/log_mel_reference.py", {tasks.string()});
  return ReadFloats(out);
}

// The table computed step by step in float32 by the Sortformer front end's reference.
std::vector<float> Float32Reference(const test_support::TempDir& dir, int n_fft, int n_mels) {
  const auto out = dir.path() / "filters.npy";
  test_support::RunPython(
      "tests/models/sortformer/features_reference.py",
      {"filters", "16000", std::to_string(n_fft), std::to_string(n_mels), out.string()});
  mx::array values = mx::astype(mx::load(out.string()), mx::float32);
  mx::eval(values);
  return {values.data<float>(), values.data<float>() + values.size()};
}

// Distance in representable floats; 0 for equal values, 1 for neighbours.
std::int64_t UlpDistance(float a, float b) {
  auto ordered = [](float value) {
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits < 0 ? std::int64_t{INT32_MIN} - bits : std::int64_t{bits};
  };
  return std::llabs(ordered(a) - ordered(b));
}

TEST(SlaneyMelFilterBank, HasOneRowPerFftBinAndOneColumnPerBand) {
  struct Case {
    int n_fft;
    int n_mels;
    std::size_t size;
  };
  const Case cases[] = {
      {400, 128, 201 * 128},
      {512, 80, 257 * 80},
      {401, 40, 201 * 40},
      {1, 3, 3},
      {0, 3, 3},  // one bin, whose frequency 0/0 lies in no band
      {400, 0, 0},
      {400, -1, 0},
      {-2, 80, 0},
      {-5, 80, 0},
      {-400, 80, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_fft) + " " + std::to_string(c.n_mels));
    const std::vector<float> table = SlaneyMelFilterBank(c.n_fft, c.n_mels);
    EXPECT_EQ(table.size(), c.size);
    if (c.n_fft <= 1) {
      for (float w : table) EXPECT_EQ(w, 0.0f);
    }
  }
}

TEST(SlaneyMelFilterBank, MatchesTheSlaneyReferences) {
  test_support::TempDir dir;
  struct Case {
    const char* reference;
    int n_fft;
    int n_mels;
    std::int64_t max_ulps;  // against the float32 reference
    double max_difference;  // against the float64 reference
  };
  const Case cases[] = {
      {"float64", 400, 128, 0, 1e-6}, {"float64", 400, 80, 0, 1e-6}, {"float64", 400, 1, 0, 1e-6},
      {"float32", 400, 128, 1, 0},    {"float32", 512, 80, 1, 0},    {"float32", 401, 40, 1, 0},
      {"float32", 1023, 64, 1, 0},    {"float32", 64, 10, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reference) + " " + std::to_string(c.n_fft) + " " +
                 std::to_string(c.n_mels));
    const std::vector<float> table = SlaneyMelFilterBank(c.n_fft, c.n_mels);
    const bool float64 = std::string(c.reference) == "float64";
    const std::vector<float> expected =
        float64 ? Float64Reference(dir, c.n_mels) : Float32Reference(dir, c.n_fft, c.n_mels);
    ASSERT_EQ(table.size(), expected.size());
    int nonzero = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
      nonzero += table[i] != 0.0f;
      if (float64) {
        EXPECT_NEAR(table[i], expected[i], c.max_difference) << "element " << i;
      } else {
        EXPECT_LE(UlpDistance(table[i], expected[i]), c.max_ulps)
            << "bin " << i / c.n_mels << " band " << i % c.n_mels;
      }
    }
    EXPECT_GE(nonzero, c.n_mels);  // every band has a triangle
  }
}

TEST(SlaneyMelFilterBank, EdgesOfTheTable) {
  const std::vector<float> table = SlaneyMelFilterBank(400, 128);
  // Bin 0 (0 Hz) is band 0's lower edge and weighs nothing anywhere.
  for (int m = 0; m < 128; ++m) EXPECT_EQ(table[m], 0.0f) << "band " << m;
  // Band 0 rises from 0 Hz to 23.38 Hz and falls to 46.77 Hz: bin 1 (40 Hz) is on its falling
  // side, with weight (2 / h2) * (h2 - 40) / (h2 - h1).
  const double h1 = 23.382761;
  const double h2 = 2 * h1;
  EXPECT_NEAR(table[128], (2 / h2) * (h2 - 40) / (h2 - h1), 1e-7);
  // The last bin is 8000 Hz itself, the upper edge of the last band.
  EXPECT_LT(table[200 * 128 + 127], 1e-7f);
}

TEST(SlaneyMelFilterBank, IsTheWhisperTableAt400Points) {
  for (int n_mels : {1, 80, 128, 97}) {
    SCOPED_TRACE(n_mels);
    EXPECT_EQ(SlaneyMelFilterBank(400, n_mels), qwen3_asr::MelFilterBank(n_mels));
  }
}

}  // namespace
}  // namespace app_port
