#include "core/row_product.h"

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "tests/support/guarded_buffer.h"
#include "tests/support/model_dir.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;
using test_support::RandomArray;

// Largest difference relative to the largest value expected (at least 1).
float RelativeDiff(const mx::array& y, const mx::array& expected) {
  const float scale = std::max(1.0f, mx::max(mx::abs(expected)).item<float>());
  return mx::max(mx::abs(mx::subtract(y, expected))).item<float>() / scale;
}

struct Rows {
  const char* name;
  mx::array x;
  std::shared_ptr<const test_support::GuardedArray> guard = nullptr;  // keeps x's guard page
};

// Rows whose last value lies against a guard page.
Rows GuardedRows(const char* name, const mx::array& values) {
  auto guard = std::make_shared<const test_support::GuardedArray>(values);
  return {name, guard->array(), guard};
}

// One row (a decoding step), a few rows, many rows (a prompt), leading axes, strided views
// that are copied first, and rows whose last value lies against a guard page, so that a read
// past the end of x faults.
std::vector<Rows> RowCases(int width, int seed, int many = 300) {
  const auto wide = RandomArray({6, 2 * width}, seed, 1.0f);
  return {
      {"vector", RandomArray({width}, seed + 1, 1.0f)},
      {"one token", RandomArray({1, 1, width}, seed + 2, 1.0f)},
      {"two rows", RandomArray({2, width}, seed + 3, 1.0f)},
      {"batch of rows", RandomArray({2, 3, width}, seed + 4, 1.0f)},
      {"many rows", RandomArray({1, many, width}, seed + 5, 1.0f)},
      {"strided row", mx::slice(wide, {1, 0}, {2, 2 * width}, {1, 2})},
      {"transposed rows", mx::transpose(RandomArray({width, 5}, seed + 6, 1.0f))},
      GuardedRows("guarded vector", RandomArray({width}, seed + 7, 1.0f)),
      GuardedRows("guarded rows", RandomArray({3, width}, seed + 8, 1.0f)),
  };
}

// Against MLX's own product of the weight widened to float32, for every stored type, odd widths
// and heights, a weight that is a view with strided rows (every other column of a wider one),
// a column-major weight (a transposed view), and one whose last row ends at a guard page, so
// that a read past the last row faults.
TEST(WeightProduct, EqualsMlxMatmulOfTheWidenedWeight) {
  struct Shape {
    int out, in;
  };
  for (const Shape shape : {Shape{3072, 1024}, Shape{7, 33}, Shape{1025, 517}, Shape{1, 16}}) {
    const auto base = RandomArray({shape.out, shape.in}, shape.out + shape.in, 0.05f);
    const auto wide = RandomArray({shape.out, 2 * shape.in}, shape.out + 1, 0.05f);
    const auto tall = RandomArray({shape.in, shape.out}, shape.out + 2, 0.05f);
    for (const auto type : {mx::float32, mx::bfloat16, mx::float16}) {
      const auto strided =
          mx::slice(mx::astype(wide, type), {0, 0}, {shape.out, 2 * shape.in}, {1, 2});
      mx::eval(strided);
      ASSERT_FALSE(strided.flags().row_contiguous);
      ASSERT_EQ(strided.strides().back(), 2);
      const test_support::GuardedArray guarded(mx::astype(base, type));
      const std::vector<std::pair<const char*, mx::array>> weights = {
          {"contiguous", mx::astype(base, type)},
          {"strided", strided},
          {"column-major", mx::transpose(mx::astype(tall, type))},
          {"guarded", guarded.array()},
      };
      for (const auto& [layout, weight] : weights) {
        const auto widened = mx::astype(weight, mx::float32);
        for (const auto& c : RowCases(shape.in, shape.out)) {
          SCOPED_TRACE(testing::Message() << shape.out << "x" << shape.in << " " << type << " "
                                          << layout << " " << c.name);
          ASSERT_TRUE(IsWeightProduct(c.x, weight));
          const auto y = WeightProduct(c.x, weight);
          auto expected_shape = c.x.shape();
          expected_shape.back() = shape.out;
          EXPECT_EQ(y.shape(), expected_shape);
          EXPECT_EQ(y.dtype(), mx::float32);
          EXPECT_LT(RelativeDiff(y, mx::matmul(c.x, mx::transpose(widened))), 2e-6f);
        }
      }
    }
  }
}

// Against mx::quantized_matmul on the same packed weight, for each group size MLX writes and
// each scale type.
TEST(WeightProduct, QuantizedEqualsMlxQuantizedMatmul) {
  struct Shape {
    int out, in, group;
  };
  // 257 groups of 32 and 19 of 128: more groups than the kernels widen scales for at once, and
  // bias tails past a whole vector.
  for (const Shape shape : {Shape{3072, 1024, 64}, Shape{7, 96, 32}, Shape{1025, 384, 128},
                            Shape{5, 257 * 32, 32}, Shape{3, 19 * 128, 128}}) {
    const auto base = RandomArray({shape.out, shape.in}, shape.out, 0.05f);
    const auto packed = mx::quantize(base, shape.group, /*bits=*/4);
    // Codes, scales and biases each end at a guard page: a read past the last row faults.
    const test_support::GuardedArray guarded_codes(packed[0]);
    const auto& codes = guarded_codes.array();
    for (const auto type : {mx::float32, mx::bfloat16, mx::float16}) {
      const test_support::GuardedArray guarded_scales(mx::astype(packed[1], type));
      const test_support::GuardedArray guarded_biases(mx::astype(packed[2], type));
      const auto& scales = guarded_scales.array();
      const std::optional<mx::array> biases = guarded_biases.array();
      {
        // MLX's own quantized product is scalar code: fewer rows keep the test quick.
        for (const auto& c : RowCases(shape.in, shape.out, /*many=*/37)) {
          SCOPED_TRACE(testing::Message() << shape.out << "x" << shape.in << "/" << shape.group
                                          << " " << type << " "
                                          << c.name);
          ASSERT_TRUE(IsQuantizedWeightProduct(c.x, codes, scales, biases, shape.group, 4,
                                               "affine"));
          const auto y = QuantizedWeightProduct(c.x, codes, scales, biases, shape.group);
          // MLX's own product, on scales widened so that it also computes in float32.
          const auto expected =
              mx::quantized_matmul(c.x, codes, mx::astype(scales, mx::float32),
                                   mx::astype(*biases, mx::float32),
                                   /*transpose=*/true, shape.group, /*bits=*/4, "affine");
          EXPECT_EQ(y.shape(), expected.shape());
          // Rounding in either sum grows with the square root of the width.
          EXPECT_LT(RelativeDiff(y, expected),
                    2e-6f * std::sqrt(std::max(1.0f, shape.in / 1024.0f)));
        }
      }
    }
  }
}

TEST(WeightProduct, AppliesOnlyWhereItComputesTheSame) {
  const auto weight = RandomArray({8, 64}, 1);
  const auto packed = mx::quantize(weight, 32, 4);
  const auto x = RandomArray({1, 64}, 2);
  struct Case {
    const char* name;
    mx::array x;
    mx::array weight;
  };
  const Case cases[] = {
      {"other width", RandomArray({1, 63}, 3), weight},
      {"bfloat16 rows", RandomArray({1, 64}, 4, 0.02f, mx::bfloat16), weight},
      {"integer weight", x, mx::astype(weight, mx::int32)},
      {"three-axis weight", x, mx::reshape(weight, {2, 4, 64})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsWeightProduct(c.x, c.weight));
    EXPECT_THROW(WeightProduct(c.x, c.weight), std::invalid_argument);
  }
  const std::optional<mx::array> biases = packed[2];
  EXPECT_TRUE(IsQuantizedWeightProduct(x, packed[0], packed[1], biases, 32, 4, "affine"));
  EXPECT_FALSE(IsQuantizedWeightProduct(x, packed[0], packed[1], std::nullopt, 32, 4, "affine"));
  EXPECT_FALSE(IsQuantizedWeightProduct(x, packed[0], packed[1], biases, 32, 8, "affine"));
  EXPECT_FALSE(IsQuantizedWeightProduct(x, packed[0], packed[1], biases, 64, 4, "affine"));
  EXPECT_FALSE(IsQuantizedWeightProduct(x, packed[0], packed[1], biases, 32, 4, "mxfp4"));
  EXPECT_FALSE(IsQuantizedWeightProduct(RandomArray({1, 32}, 5), packed[0], packed[1], biases, 32,
                                        4, "affine"));
  EXPECT_FALSE(IsRowProduct(RandomArray({2, 64}, 6), weight));
  EXPECT_FALSE(IsRowProduct(x, mx::astype(weight, mx::bfloat16)));
}

TEST(WeightProduct, ChainsInsideOneLazyGraph) {
  // Products feeding products, evaluated asynchronously as a decoding step is.
  const auto first = RandomArray({64, 32}, 1, 0.2f);
  const auto second = mx::astype(RandomArray({32, 64}, 2, 0.2f), mx::bfloat16);
  const auto x = RandomArray({1, 1, 32}, 3, 1.0f);
  auto y = WeightProduct(mx::tanh(RowProduct(x, first)), second);
  mx::async_eval(y);
  auto expected = mx::matmul(mx::tanh(mx::matmul(x, mx::transpose(first))),
                             mx::transpose(mx::astype(second, mx::float32)));
  EXPECT_LT(RelativeDiff(y, expected), 1e-5f);
}

}  // namespace
}  // namespace qwen3_asr
