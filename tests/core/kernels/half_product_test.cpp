#include "core/kernels/half_product.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/guarded_buffer.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;

// Random values over the whole float range, then the cases at the edges: values halfway between
// two half-precision neighbours (ties go to the even one), the largest values that round to a
// finite half and the first that overflow, half subnormals, signed zeros, infinities and NaN.
// 1003 values, so vector loops leave a tail.
std::vector<float> Values() {
  std::mt19937 generator(7);
  std::uniform_int_distribution<std::uint32_t> bits(0, 0xffffffffu);
  std::vector<float> values;
  for (int i = 0; i < 960; ++i) {
    std::uint32_t word = bits(generator);
    // Mostly exponents a half can hold, some anywhere.
    if (i % 4 != 0) word = (word & 0x807fffffu) | ((100u + word % 60u) << 23);
    float value;
    std::memcpy(&value, &word, sizeof(value));
    values.push_back(value);
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (const float value : {1.0f + 1.0f / 2048,
                            1.0f + 3.0f / 2048,
                            1.0f + 1.0f / 256,
                            1.0f + 3.0f / 256,
                            65504.0f,
                            65519.0f,
                            65520.0f,
                            1e6f,
                            6e-8f,
                            3e-8f,
                            1e-5f,
                            0.0f,
                            -0.0f,
                            inf,
                            -inf,
                            std::numeric_limits<float>::quiet_NaN(),
                            -2.5f,
                            3.4e38f,
                            1e-40f,
                            0.333333f,
                            -7.75f,
                            1.0f,
                            2.0f,
                            1e-3f,
                            123.456f,
                            -65535.0f,
                            5.9604645e-8f,
                            2.9802322e-8f,
                            1.0009766f,
                            1.0029297f,
                            1.0039062f,
                            1.0117188f,
                            4096.5f,
                            8192.25f,
                            0.1f,
                            -0.1f,
                            1e30f,
                            -1e30f,
                            1.5f,
                            2.75f,
                            1e-20f,
                            7.0f,
                            15.5f}) {
    values.push_back(value);
  }
  return values;
}

std::vector<std::uint16_t> Bits(const mx::array& half) {
  const auto words = mx::view(half, mx::uint16);
  mx::eval(words);
  return std::vector<std::uint16_t>(words.data<std::uint16_t>(),
                                    words.data<std::uint16_t>() + words.size());
}

// Rounding to half precision gives MLX's conversion bit for bit (NaN stays NaN). The values end
// at a guard page, so a read past them faults.
TEST(HalfConversions, NarrowValuesRoundsAsMlx) {
  const auto values = Values();
  const auto count = static_cast<int>(values.size());
  const mx::array x(values.data(), {count}, mx::float32);
  for (const auto& [type, element] : {std::pair{mx::float16, ElementType::kFloat16},
                                      std::pair{mx::bfloat16, ElementType::kBfloat16}}) {
    std::vector<std::uint16_t> ours(values.size());
    NarrowValues(test_support::Guarded<float>(values).data(), element, ours.data(), count);
    const auto expected = Bits(mx::astype(x, type));
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(testing::Message() << type << " value " << values[i]);
      if (std::isnan(values[i])) {
        const std::uint16_t exponent = type == mx::float16 ? 0x7c00 : 0x7f80;
        EXPECT_EQ(ours[i] & exponent, exponent);
        EXPECT_NE(ours[i] & ~(exponent | 0x8000), 0);
      } else {
        EXPECT_EQ(ours[i], expected[i]);
      }
    }
  }
}

// Widening reads every half value exactly, along rows and through strides (a transposed view),
// from a matrix that ends at a guard page, so a read past its last value faults.
TEST(HalfConversions, WidenMatrixIsExact) {
  auto values = Values();
  values.resize(40 * 25);
  for (const auto& [type, element] : {std::pair{mx::float16, ElementType::kFloat16},
                                      std::pair{mx::bfloat16, ElementType::kBfloat16},
                                      std::pair{mx::float32, ElementType::kFloat32}}) {
    const auto half = mx::astype(mx::array(values.data(), {40, 25}, mx::float32), type);
    mx::eval(half);
    const test_support::GuardedBytes guarded(half.data<void>(), half.nbytes());
    const auto expected = mx::astype(half, mx::float32);
    const auto transposed = mx::contiguous(mx::astype(mx::transpose(half), mx::float32));
    mx::eval(expected, transposed);
    std::vector<float> rows(values.size());
    WidenMatrix({guarded.data(), element, 25, 1}, 40, 25, rows.data());
    std::vector<float> columns(values.size());
    WidenMatrix({guarded.data(), element, 1, 25}, 25, 40, columns.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(testing::Message() << type << " at " << i);
      const float want = expected.data<float>()[i];
      const float want_transposed = transposed.data<float>()[i];
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(rows[i]));
      } else {
        EXPECT_EQ(rows[i], want);
      }
      if (std::isnan(want_transposed)) {
        EXPECT_TRUE(std::isnan(columns[i]));
      } else {
        EXPECT_EQ(columns[i], want_transposed);
      }
    }
  }
}

}  // namespace
}  // namespace qwen3_asr
