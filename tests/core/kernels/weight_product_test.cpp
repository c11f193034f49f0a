#include "core/kernels/weight_product.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernels/cpu_features.h"
#include "core/kernels/weight_kernels.h"
#include "tests/support/guarded_buffer.h"

namespace qwen3_asr {
namespace {

// A random normal bfloat16 or half (sign, a small exponent, every mantissa bit) and its value,
// from the fields of the format.
std::pair<std::uint16_t, float> RandomHalf(ElementType type, std::mt19937& rng) {
  const bool negative = rng() & 1;
  const int exponent = static_cast<int>(rng() % 8) - 6;  // 2^-6 .. 2^1
  const int mantissa_bits = type == ElementType::kBfloat16 ? 7 : 10;
  const int bias = type == ElementType::kBfloat16 ? 127 : 15;
  const std::uint32_t mantissa = rng() & ((1u << mantissa_bits) - 1);
  const auto bits = static_cast<std::uint16_t>((negative ? 0x8000 : 0) |
                                               ((exponent + bias) << mantissa_bits) | mantissa);
  const float value = std::ldexp(1.0f + static_cast<float>(mantissa) / (1 << mantissa_bits),
                                 exponent) * (negative ? -1.0f : 1.0f);
  return {bits, value};
}

// The first `count` values, copied against a guard page.
template <typename T>
std::vector<T> Head(const std::vector<T>& values, std::size_t count) {
  return std::vector<T>(values.begin(), values.begin() + count);
}

// Every kernel table this processor can run (the generic one always), each row kernel against a
// double-precision sum over the layout as written in weight_product.h, on widths that leave
// every kind of tail. The kernels read rows 1 to 3 of 5: the weight holds only rows 0 to 3 and
// ends at a guard page, as do the vectors, so a read past the last row or past x faults.
TEST(RowKernels, EveryLevelMatchesADirectSum) {
  std::vector<std::pair<const char*, const kernels::RowKernels*>> levels = {
      {"generic", &kernels::kGenericKernels}};
  if (ProductKernelLevel() >= KernelLevel::kAvx2) levels.push_back({"avx2", &kernels::kAvx2Kernels});
  if (ProductKernelLevel() >= KernelLevel::kAvx512) {
    levels.push_back({"avx512", &kernels::kAvx512Kernels});
  }
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const auto& [name, table] : levels) {
    for (const int columns : {1, 7, 16, 33, 64, 100, 1031}) {
      const int rows = 5;
      std::vector<float> x(columns), w(static_cast<std::size_t>(rows) * columns);
      for (auto& v : x) v = normal(rng);
      for (auto& v : w) v = normal(rng) * 0.1f;
      std::vector<std::uint16_t> bf(w.size()), half(w.size());
      std::vector<float> bf_value(w.size()), half_value(w.size());
      for (std::size_t i = 0; i < w.size(); ++i) {
        std::tie(bf[i], bf_value[i]) = RandomHalf(ElementType::kBfloat16, rng);
        std::tie(half[i], half_value[i]) = RandomHalf(ElementType::kFloat16, rng);
      }
      const std::size_t held = static_cast<std::size_t>(4) * columns;
      const test_support::Guarded<float> guarded_x(x), guarded_w(Head(w, held));
      const test_support::Guarded<std::uint16_t> guarded_bf(Head(bf, held)),
          guarded_half(Head(half, held));
      for (const auto type : {ElementType::kFloat32, ElementType::kBfloat16, ElementType::kFloat16}) {
        SCOPED_TRACE(testing::Message() << name << " columns " << columns << " type "
                                        << static_cast<int>(type));
        const void* data =
            type == ElementType::kFloat32    ? static_cast<const void*>(guarded_w.data())
            : type == ElementType::kBfloat16 ? static_cast<const void*>(guarded_bf.data())
                                             : static_cast<const void*>(guarded_half.data());
        const DenseWeight weight{data, type, rows, columns};
        std::vector<float> y(rows, -1.0f);
        // Rows 1 to 3 only: the kernel writes exactly its range.
        table->dense[static_cast<int>(type)](guarded_x.data(), weight, 1, 4, y.data());
        EXPECT_EQ(y[0], -1.0f);
        EXPECT_EQ(y[4], -1.0f);
        for (int r = 1; r < 4; ++r) {
          double sum = 0;
          for (int i = 0; i < columns; ++i) {
            const std::size_t at = static_cast<std::size_t>(r) * columns + i;
            const float value = type == ElementType::kFloat32    ? w[at]
                                : type == ElementType::kBfloat16 ? bf_value[at]
                                                                 : half_value[at];
            sum += static_cast<double>(value) * x[i];
          }
          EXPECT_NEAR(y[r], sum, 1e-5 * std::sqrt(columns) + 1e-6);
        }
        // Widening rows 1 to 3 gives exactly the stored values.
        std::vector<float> widened(static_cast<std::size_t>(3) * columns);
        table->widen[static_cast<int>(type)](weight, 1, 4, widened.data());
        for (int i = 0; i < 3 * columns; ++i) {
          const std::size_t at = static_cast<std::size_t>(columns) + i;
          const float value = type == ElementType::kFloat32    ? w[at]
                              : type == ElementType::kBfloat16 ? bf_value[at]
                                                               : half_value[at];
          ASSERT_EQ(widened[i], value) << i;
        }
      }
    }

    // 4-bit affine rows: random codes, scales and biases in each stored type, groups of 32, 64
    // and 128, and group counts that leave every kind of tail (3; 19, a vector and a bit; 273,
    // more than the kernels widen scales for at once); biases absent means zero.
    for (const int group : {32, 64, 128}) {
      for (const int groups : {3, 19, 273}) {
        const int rows = 5, columns = group * groups;
        std::vector<std::uint32_t> codes(static_cast<std::size_t>(rows) * columns / 8);
        for (auto& word : codes) word = static_cast<std::uint32_t>(rng());
        const std::size_t count = static_cast<std::size_t>(rows) * groups;
        std::vector<float> scales(count), biases(count);
        for (auto& v : scales) v = normal(rng) * 0.01f;
        for (auto& v : biases) v = normal(rng) * 0.1f;
        std::vector<std::uint16_t> half_bits[2][2];  // [bfloat16, float16][scales, biases]
        std::vector<float> half_values[2][2];
        for (int t = 0; t < 2; ++t) {
          for (int k = 0; k < 2; ++k) {
            half_bits[t][k].resize(count);
            half_values[t][k].resize(count);
            for (std::size_t i = 0; i < count; ++i) {
              std::tie(half_bits[t][k][i], half_values[t][k][i]) =
                  RandomHalf(t == 0 ? ElementType::kBfloat16 : ElementType::kFloat16, rng);
            }
          }
        }
        std::vector<float> x(columns);
        for (auto& v : x) v = normal(rng);
        std::vector<float> arranged(columns), sums(groups, 0.0f);
        for (int block = 0; block < columns / 32; ++block) {
          for (int t = 0; t < 16; ++t) {
            arranged[block * 32 + t] = x[block * 32 + 2 * t];
            arranged[block * 32 + 16 + t] = x[block * 32 + 2 * t + 1];
          }
        }
        for (int i = 0; i < columns; ++i) sums[i / group] += x[i];
        // Rows 0 to 3 of the codes, scales and biases, and the vectors, against guard pages.
        const std::size_t held_groups = static_cast<std::size_t>(4) * groups;
        const test_support::Guarded<std::uint32_t> guarded_codes(
            Head(codes, static_cast<std::size_t>(4) * columns / 8));
        const test_support::Guarded<float> guarded_arranged(arranged), guarded_sums(sums),
            guarded_scales(Head(scales, held_groups)), guarded_biases(Head(biases, held_groups));
        const test_support::Guarded<std::uint16_t> guarded_half_bits[2][2] = {
            {test_support::Guarded<std::uint16_t>(Head(half_bits[0][0], held_groups)),
             test_support::Guarded<std::uint16_t>(Head(half_bits[0][1], held_groups))},
            {test_support::Guarded<std::uint16_t>(Head(half_bits[1][0], held_groups)),
             test_support::Guarded<std::uint16_t>(Head(half_bits[1][1], held_groups))}};
        for (const auto type : {ElementType::kFloat32, ElementType::kBfloat16, ElementType::kFloat16}) {
          for (const bool with_biases : {true, false}) {
            SCOPED_TRACE(testing::Message() << name << " group " << group << " groups " << groups
                                            << " scales " << static_cast<int>(type)
                                            << (with_biases ? "" : " no biases"));
            const int t = type == ElementType::kBfloat16 ? 0 : 1;
            const bool wide = type == ElementType::kFloat32;
            const float* scale_values = wide ? scales.data() : half_values[t][0].data();
            const float* bias_values = wide ? biases.data() : half_values[t][1].data();
            const void* scale_data = wide
                                         ? static_cast<const void*>(guarded_scales.data())
                                         : static_cast<const void*>(guarded_half_bits[t][0].data());
            const void* bias_data = wide ? static_cast<const void*>(guarded_biases.data())
                                         : static_cast<const void*>(guarded_half_bits[t][1].data());
            const AffineWeight weight{guarded_codes.data(),
                                      scale_data,
                                      with_biases ? bias_data : nullptr,
                                      type,
                                      rows,
                                      columns,
                                      group};
            // Rows 1 to 3 only: the kernel writes exactly its range.
            std::vector<float> y(rows, -1.0f);
            table->affine[static_cast<int>(type)](guarded_arranged.data(), guarded_sums.data(),
                                                  weight, 1, 4, y.data());
            EXPECT_EQ(y[0], -1.0f);
            EXPECT_EQ(y[4], -1.0f);
            std::vector<float> dequantized(static_cast<std::size_t>(3) * columns);
            table->dequantize[static_cast<int>(type)](weight, 1, 4, dequantized.data());
            for (int r = 1; r < 4; ++r) {
              double sum = 0, magnitude = 0;
              for (int i = 0; i < columns; ++i) {
                const std::uint32_t word = codes[static_cast<std::size_t>(r) * columns / 8 + i / 8];
                const int code = (word >> (4 * (i % 8))) & 0xf;
                const std::size_t g = static_cast<std::size_t>(r) * groups + i / group;
                const double value = static_cast<double>(scale_values[g]) * code +
                                     (with_biases ? bias_values[g] : 0.0);
                sum += value * x[i];
                magnitude += std::abs(value * x[i]);
                const float got = dequantized[static_cast<std::size_t>(r - 1) * columns + i];
                ASSERT_NEAR(got, value, 1e-6 * std::abs(value) + 1e-7) << r << " " << i;
              }
              EXPECT_NEAR(y[r], sum, 2e-6 * magnitude + 1e-6) << r;
            }
          }
        }
      }
    }
  }
}

// The guard itself: a row kernel told that x holds one value more than it does reads into the
// guard page and stops the program.
TEST(RowKernelsDeathTest, AReadPastAGuardedVectorFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const test_support::Guarded<float> x(std::vector<float>(16, 1.0f));
  const std::vector<float> w(17, 1.0f);
  const DenseWeight weight{w.data(), ElementType::kFloat32, 1, 17};
  std::vector<float> y(1);
  EXPECT_DEATH(kernels::kGenericKernels.dense[static_cast<int>(ElementType::kFloat32)](
                   x.data(), weight, 0, 1, y.data()),
               "");
}

}  // namespace
}  // namespace qwen3_asr
