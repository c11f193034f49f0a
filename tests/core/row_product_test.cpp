#include "core/row_product.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "tests/support/model_dir.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;
using test_support::RandomArray;

float MaxAbsDiff(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(a, b))).item<float>();
}

TEST(RowProduct, EqualsTheMatrixProductForOneRow) {
  const auto weight = RandomArray({3072, 1024}, 1, 1.0f);
  const auto wide = RandomArray({4, 2048}, 2, 1.0f);
  struct Case {
    const char* name;
    mx::array x;
  };
  const Case cases[] = {
      {"vector", RandomArray({1024}, 3, 1.0f)},
      {"one row", RandomArray({1, 1024}, 4, 1.0f)},
      {"one token", RandomArray({1, 1, 1024}, 5, 1.0f)},
      // Every other value of a row: a strided view that is copied first.
      {"strided view", mx::slice(wide, {1, 0}, {2, 2048}, {1, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& x = c.x;
    ASSERT_TRUE(IsRowProduct(x, weight));
    const auto y = RowProduct(x, weight);
    auto expected_shape = x.shape();
    expected_shape.back() = 3072;
    EXPECT_EQ(y.shape(), expected_shape);
    EXPECT_EQ(y.dtype(), mx::float32);
    // Sums of 1024 products of unit normals: about 32 in size, so 1e-3 is a relative 3e-5.
    EXPECT_LT(MaxAbsDiff(y, mx::matmul(x, mx::transpose(weight))), 1e-3f);
  }
}

TEST(RowProduct, AppliesOnlyToOneFloat32Row) {
  const auto weight = RandomArray({8, 16}, 1);
  struct Case {
    const char* name;
    mx::array x;
    mx::array weight;
  };
  const Case cases[] = {
      {"two rows", RandomArray({2, 16}, 2), weight},
      {"other width", RandomArray({1, 15}, 3), weight},
      {"bfloat16 row", RandomArray({1, 16}, 4, 0.02f, mx::bfloat16), weight},
      {"bfloat16 weight", RandomArray({1, 16}, 5), mx::astype(weight, mx::bfloat16)},
      {"three-axis weight", RandomArray({1, 16}, 6), mx::reshape(weight, {2, 4, 16})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsRowProduct(c.x, c.weight));
    EXPECT_THROW(RowProduct(c.x, c.weight), std::invalid_argument);
  }
}

TEST(RowProduct, ChainsInsideOneLazyGraph) {
  // Products feeding products, evaluated asynchronously as a decoding step is.
  const auto first = RandomArray({64, 32}, 1, 0.2f);
  const auto second = RandomArray({32, 64}, 2, 0.2f);
  const auto x = RandomArray({1, 1, 32}, 3, 1.0f);
  auto y = RowProduct(mx::tanh(RowProduct(x, first)), second);
  mx::async_eval(y);
  auto expected = mx::matmul(mx::tanh(mx::matmul(x, mx::transpose(first))), mx::transpose(second));
  EXPECT_LT(MaxAbsDiff(y, expected), 1e-5f);
}

}  // namespace
}  // namespace qwen3_asr
