/*
 * Tests the sinusoidal position tables. The relative table is checked against closed-form sine and
 * cosine values, and the decoder's absolute table against a table written by a numpy script. A
 * last test checks how the shared Sinusoids helper fails on an odd width.
 */
#include "models/cohere_stt/positions.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

// Width 4 has the frequencies 1 and 10000^(-1/2) = 0.01: row p is
// sin(p), cos(p), sin(p / 100), cos(p / 100).
TEST(RelativePositionTable, HoldsPositionsFromNMinusOneDown) {
  // For n = 3 the table holds 2n - 1 = 5 rows, for positions 2, 1, 0, -1, -2, so row r is position
  // 2 - r.
  const mx::array table = RelativePositionTable(3, 4);
  ASSERT_EQ(table.shape(), (mx::Shape{1, 5, 4}));
  const std::vector<float> values = test_support::FloatValues(table);
  for (int row = 0; row < 5; ++row) {
    const double p = 2 - row;
    const double expected[4] = {std::sin(p), std::cos(p), std::sin(p / 100), std::cos(p / 100)};
    for (int column = 0; column < 4; ++column) {
      EXPECT_NEAR(values[row * 4 + column], expected[column], 1e-6) << row << "," << column;
    }
  }
  // Row 2 is position 0, where each sine is exactly 0 and each cosine exactly 1, so these values
  // are compared exactly.
  const std::vector<float> centre(values.begin() + 8, values.begin() + 12);
  EXPECT_EQ(centre, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
  // For n = 1 there is a single row, position 0.
  EXPECT_EQ(RelativePositionTable(1, 4).shape(), (mx::Shape{1, 1, 4}));
  // For n = 0 the table would need -1 rows, and it is refused with std::length_error.
  EXPECT_THROW(RelativePositionTable(0, 4), std::length_error);
}

TEST(DecoderPositionTable, MatchesNumpy) {
  const int positions = 40;
  const int width = 16;
  test_support::TempDir out;
  test_support::RunPython(
      "tests/models/cohere_stt/model_reference.py",
      {"constants", out.path().string(), std::to_string(positions), std::to_string(width)});
  const mx::array expected = mx::load((out.path() / "decoder_table.npy").string());
  const mx::array table = DecoderPositionTable(positions, width);
  ASSERT_EQ(table.shape(), (mx::Shape{positions, width}));
  // Angles of up to 39 radians lose about 39 * 2^-24 in single precision.
  EXPECT_TRUE(mx::allclose(table, expected, /*rtol=*/0.0, /*atol=*/2e-6).item<bool>());
  // Zero positions give an empty table of the full width, not an error.
  EXPECT_EQ(DecoderPositionTable(0, width).shape(), (mx::Shape{0, width}));
}

TEST(Sinusoids, OddWidthFailsInTheReshape) {
  // The error only appears when mx::eval runs the lazy graph, so the call to Sinusoids is wrapped
  // in eval.
  EXPECT_THROW(mx::eval(Sinusoids(mx::zeros({3, 1}), 5)), std::invalid_argument);
}

}  // namespace
}  // namespace cohere_stt
