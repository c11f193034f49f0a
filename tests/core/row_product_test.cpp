#include "core/row_product.h"

#include <cmath>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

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
};

// One row (a decoding step), a few rows, many rows (a prompt), leading axes, and strided views
// that are copied first.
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
  };
}

// Against MLX's own product of the weight widened to float32, for every stored type, odd widths
// and heights, and a weight that is itself a strided view.
TEST(WeightProduct, EqualsMlxMatmulOfTheWidenedWeight) {
  struct Shape {
    int out, in;
  };
  for (const Shape shape : {Shape{3072, 1024}, Shape{7, 33}, Shape{1025, 517}, Shape{1, 16}}) {
    const auto base = RandomArray({shape.out, shape.in}, shape.out + shape.in, 0.05f);
    const auto view = mx::transpose(mx::transpose(base));
    for (const auto type : {mx::float32, mx::bfloat16, mx::float16}) {
      for (const auto& weight : {mx::astype(base, type), mx::astype(view, type)}) {
        const auto widened = mx::astype(weight, mx::float32);
        for (const auto& c : RowCases(shape.in, shape.out)) {
          SCOPED_TRACE(testing::Message() << shape.out << "x" << shape.in << " " << type << " "
                                          << c.name);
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
    const auto& codes = packed[0];
    for (const auto type : {mx::float32, mx::bfloat16, mx::float16}) {
      const auto scales = mx::astype(packed[1], type);
      const std::optional<mx::array> biases = mx::astype(packed[2], type);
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
