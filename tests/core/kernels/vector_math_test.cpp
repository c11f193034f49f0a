#include "core/kernels/vector_math.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/guarded_buffer.h"

namespace qwen3_asr {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

struct Level {
  const char* name;
  const VectorMath* math;
};

// Every level this processor runs; the plain one always.
std::vector<Level> Levels() {
  std::vector<Level> levels = {{"generic", &GenericVectorMath()}};
  if (Avx2VectorMath()) levels.push_back({"avx2", Avx2VectorMath()});
  if (Avx512VectorMath()) levels.push_back({"avx512", Avx512VectorMath()});
  return levels;
}

std::vector<float> Uniform(int n, float low, float high, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(low, high);
  std::vector<float> values(n);
  for (auto& v : values) v = value(generator);
  return values;
}

// exp within a few units in the last place of the double-precision value (growing with |x|, as
// MLX's own) over the range where it is a normal float, exactly 0 below -88, infinity above 88, NaN for NaN; and the sum of the
// new values (the float sum of those values, within rounding).
TEST(VectorMath, ExpShiftedSumAgainstDoubleExp) {
  // Up to 80, so that the float sum of ten thousand values stays finite.
  auto values = Uniform(10007, -87.0f, 80.0f, 1);
  const std::vector<float> special = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -88.5f, -1000.0f, -kInf,
                                      88.5f, kInf, 1e-30f, -1e-30f};
  for (const auto& level : Levels()) {
    SCOPED_TRACE(level.name);
    auto row = values;
    const float sum = level.math->exp_shifted_sum(row.data(), static_cast<int>(row.size()), 0.0f);
    double expected_sum = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double expected = std::exp(static_cast<double>(values[i]));
      expected_sum += row[i];
      // MLX's method loses about |x| * 2^-24 of relative precision in forming x log2 e.
      ASSERT_NEAR(row[i], expected, (3e-7 + 1e-7 * std::fabs(values[i])) * expected) << values[i];
    }
    EXPECT_NEAR(sum, expected_sum, 1e-5 * expected_sum);

    auto edges = special;
    level.math->exp_shifted_sum(edges.data(), static_cast<int>(edges.size()), 0.0f);
    const std::vector<float> expected = {1.0f, 1.0f, std::exp(1.0f), std::exp(-1.0f),
                                         std::exp(0.5f), 0.0f, 0.0f, 0.0f, kInf, kInf, 1.0f,
                                         1.0f};
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (std::isinf(expected[i])) {
        EXPECT_EQ(edges[i], expected[i]) << special[i];
      } else {
        EXPECT_NEAR(edges[i], expected[i], 3e-7 * expected[i]) << special[i];
      }
    }
    float nan_row[3] = {kNan, 0.0f, -2.0f};
    level.math->exp_shifted_sum(nan_row, 3, 1.0f);
    EXPECT_TRUE(std::isnan(nan_row[0]));
    EXPECT_FLOAT_EQ(nan_row[1], std::exp(-1.0f));
  }
}

// Every length up to three registers, so each partial register is met: the levels agree value
// for value (the same operations, in the same order per value), and max skips NaN. The rows
// that are only read end at a guard page, so a read past a row's end faults.
TEST(VectorMath, RowsOfEveryLengthAgreeAcrossLevels) {
  const auto levels = Levels();
  for (int n = 0; n <= 49; ++n) {
    const auto values = Uniform(n, -20.0f, 20.0f, 100 + n);
    const test_support::Guarded<float> guarded(values);
    const test_support::Guarded<float> guarded_gates({values.rbegin(), values.rend()});
    SCOPED_TRACE(n);
    float expected_max = -kInf;
    for (float v : values) expected_max = std::max(expected_max, v);
    std::vector<float> reference_exp, reference_gelu, reference_silu, reference_gate;
    for (const auto& level : levels) {
      SCOPED_TRACE(level.name);
      EXPECT_EQ(level.math->max(guarded.data(), n), expected_max);
      auto with_nan = values;
      if (n > 0) with_nan[n / 2] = kNan;
      float expected_without = -kInf;
      for (int i = 0; i < n; ++i) {
        if (i != n / 2) expected_without = std::max(expected_without, values[i]);
      }
      EXPECT_EQ(level.math->max(test_support::Guarded<float>(with_nan).data(), n),
                expected_without);

      // Writes stay inside the row: a guard value after it is untouched.
      auto row = values;
      row.push_back(123.0f);
      const float sum = level.math->exp_shifted_sum(row.data(), n, 3.0f);
      EXPECT_EQ(row.back(), 123.0f);
      double total = 0;
      for (int i = 0; i < n; ++i) total += row[i];
      EXPECT_NEAR(sum, total, 1e-6 * total);
      level.math->scale(row.data(), n, 0.25f);
      EXPECT_EQ(row.back(), 123.0f);
      row.pop_back();

      std::vector<float> gelu(n + 1, 123.0f), silu(n + 1, 123.0f), gate(n + 1, 123.0f);
      level.math->gelu(guarded.data(), gelu.data(), n);
      level.math->silu(guarded.data(), silu.data(), n);
      const std::vector<float> gates(values.rbegin(), values.rend());
      level.math->gate(guarded.data(), guarded_gates.data(), gate.data(), n);
      // acc + a b with one rounding, as std::fma gives it.
      std::vector<float> fused(values.begin(), values.end());
      fused.push_back(123.0f);
      level.math->multiply_add(guarded.data(), guarded_gates.data(), fused.data(), n);
      for (auto* written : {&gelu, &silu, &gate, &fused}) {
        EXPECT_EQ(written->back(), 123.0f);
        written->pop_back();
      }
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(fused[i], std::fma(values[i], gates[i], values[i])) << i;
        const double sigmoid = 1.0 / (1.0 + std::exp(-static_cast<double>(gates[i])));
        EXPECT_NEAR(gate[i], values[i] * sigmoid, 4e-6 * std::fabs(values[i] * sigmoid) + 1e-30);
      }
      if (&level == &levels.front()) {
        reference_exp = row;
        reference_gelu = gelu;
        reference_silu = silu;
        reference_gate = gate;
      } else {
        for (int i = 0; i < n; ++i) {
          EXPECT_EQ(row[i], reference_exp[i]) << i;
          EXPECT_EQ(gelu[i], reference_gelu[i]) << i;
          EXPECT_EQ(silu[i], reference_silu[i]) << i;
          EXPECT_EQ(gate[i], reference_gate[i]) << i;
        }
      }
    }
  }
}

// GELU x (1 + erf(x / sqrt 2)) / 2 against the double-precision formula: within 3e-7 of the
// value's size (and 1e-12 absolutely, for the tiny values far below zero), at zero, in the tails,
// and NaN and infinities as the formula gives them.
TEST(VectorMath, GeluAgainstDoubleErf) {
  auto values = Uniform(20001, -12.0f, 12.0f, 7);
  for (float v : {0.0f, -0.0f, 0.8f * 1.4142135f, 0.9f * 1.4142135f, -0.9f * 1.4142135f,
                  4.0f * 1.4142135f, -4.0f * 1.4142135f, 1e-20f, -1e-20f, 30.0f, -30.0f}) {
    values.push_back(v);
  }
  for (const auto& level : Levels()) {
    SCOPED_TRACE(level.name);
    std::vector<float> out(values.size());
    level.math->gelu(values.data(), out.data(), static_cast<long>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double x = values[i];
      const double expected = x * (1.0 + std::erf(x / std::sqrt(2.0))) / 2.0;
      ASSERT_NEAR(out[i], expected, 3e-7 * std::fabs(x) + 1e-12) << x;
    }
    const float special[3] = {kNan, kInf, -kInf};
    float result[3];
    level.math->gelu(special, result, 3);
    EXPECT_TRUE(std::isnan(result[0]));
    EXPECT_EQ(result[1], kInf);
    EXPECT_TRUE(std::isnan(result[2]));  // -inf * (1 + -1) / 2, as the formula gives
  }
}

// SiLU x / (1 + exp(-x)) against double precision, within the exponential's precision (which
// falls with |x| as MLX's does; beyond -88 the value is 0, as MLX's sigmoid gives).
TEST(VectorMath, SiluAgainstDoubleExp) {
  auto values = Uniform(20001, -100.0f, 100.0f, 9);
  for (float v : {0.0f, -0.0f, 88.5f, -88.5f, 1e-20f, -1e-20f}) values.push_back(v);
  for (const auto& level : Levels()) {
    SCOPED_TRACE(level.name);
    std::vector<float> out(values.size());
    level.math->silu(values.data(), out.data(), static_cast<long>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double x = values[i];
      const double expected = x / (1.0 + std::exp(-x));
      ASSERT_NEAR(out[i], expected, (3e-7 + 1e-7 * std::fabs(x)) * std::fabs(expected) + 1e-36)
          << x;
    }
  }
}

}  // namespace
}  // namespace qwen3_asr
