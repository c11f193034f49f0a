#include "core/fast_ops.h"

#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "tests/support/model_dir.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;
using test_support::RandomArray;

// Largest difference, NaN where only one side is NaN; equal NaNs count as equal.
float Difference(const mx::array& y, const mx::array& expected) {
  const auto both_nan = mx::logical_and(mx::isnan(y), mx::isnan(expected));
  const auto diff = mx::where(both_nan, mx::array(0.0f), mx::abs(mx::subtract(y, expected)));
  return mx::max(diff).item<float>();
}

struct Geometry {
  int batch, heads, kv_heads, queries, keys, head_dim, value_dim;
};

// How the arrays reach the operation: as contiguous [B, H, L, D] arrays, as the head-split
// views the models pass (transposes of [B, L, H, D]), keys and values sliced from a longer cache,
// keys stored with their last two axes swapped, and every other element of a wider array.
enum class Layout { kContiguous, kHeadSplit, kCacheSlice, kSwappedKeys, kStrided };

std::vector<mx::array> Inputs(const Geometry& g, Layout layout, int seed) {
  auto make = [&](int heads, int length, int dim, int s) -> mx::array {
    switch (layout) {
      case Layout::kContiguous:
        return RandomArray({g.batch, heads, length, dim}, s, 1.0f);
      case Layout::kHeadSplit:
        return mx::transpose(RandomArray({g.batch, length, heads, dim}, s, 1.0f), {0, 2, 1, 3});
      case Layout::kCacheSlice:
        return mx::slice(RandomArray({g.batch, heads, length + 7, dim}, s, 1.0f), {0, 0, 0, 0},
                         {g.batch, heads, length, dim});
      case Layout::kSwappedKeys:
        return mx::swapaxes(RandomArray({g.batch, heads, dim, length}, s, 1.0f), 2, 3);
      case Layout::kStrided:
        return mx::slice(RandomArray({g.batch, heads, length, 2 * dim}, s, 1.0f), {0, 0, 0, 1},
                         {g.batch, heads, length, 2 * dim}, {1, 1, 1, 2});
    }
    return mx::array(0.0f);
  };
  return {make(g.heads, g.queries, g.head_dim, seed), make(g.kv_heads, g.keys, g.head_dim, seed + 1),
          make(g.kv_heads, g.keys, g.value_dim, seed + 2)};
}

struct MaskCase {
  std::string name;
  std::string mode;
  // The mask for the scores [B, H, L_q, L_k], or none.
  std::function<std::optional<mx::array>(const Geometry&, int seed)> mask;
};

std::vector<MaskCase> MaskCases() {
  auto none = [](const Geometry&, int) { return std::optional<mx::array>(); };
  return {
      {"no mask", "", none},
      {"causal", "causal", none},
      {"bool per query and key", "array",
       [](const Geometry& g, int seed) {
         return std::optional<mx::array>(
             mx::greater(RandomArray({g.queries, g.keys}, seed, 1.0f), mx::array(-0.8f)));
       }},
      {"bool per batch entry", "array",
       [](const Geometry& g, int seed) {
         return std::optional<mx::array>(mx::greater(
             RandomArray({g.batch, 1, g.queries, g.keys}, seed, 1.0f), mx::array(-0.5f)));
       }},
      {"additive per head", "array",
       [](const Geometry& g, int seed) {
         return std::optional<mx::array>(
             RandomArray({g.batch, g.heads, g.queries, g.keys}, seed, 2.0f));
       }},
      {"additive over keys, with -inf", "array",
       [](const Geometry& g, int seed) {
         auto row = RandomArray({g.keys}, seed, 1.0f);
         row = mx::where(mx::greater(row, mx::array(1.2f)),
                         mx::array(-std::numeric_limits<float>::infinity()), row);
         return std::optional<mx::array>(row);
       }},
      {"additive in the empty mode", "",
       [](const Geometry& g, int seed) {
         return std::optional<mx::array>(RandomArray({g.queries, g.keys}, seed, 3.0f));
       }},
      {"additive transposed", "array",
       [](const Geometry& g, int seed) {
         return std::optional<mx::array>(
             mx::transpose(RandomArray({g.keys, g.queries}, seed, 1.0f)));
       }},
  };
}

// Against MLX's own operation on the same arrays: single and grouped key/value heads, one query
// (a decoding step) over a history, prefill-like squares, more queries than keys, odd sizes,
// head sizes other than the values', and every layout.
TEST(ScaledDotProductAttention, EqualsMlxAttention) {
  const std::vector<Geometry> geometries = {
      {1, 1, 1, 1, 1, 8, 8},          {1, 4, 4, 37, 37, 16, 16},   {2, 6, 2, 19, 53, 24, 24},
      {1, 16, 8, 1, 301, 128, 128},   {1, 8, 8, 200, 200, 64, 64}, {1, 2, 1, 45, 13, 7, 5},
      {3, 3, 3, 17, 17, 33, 19},      {1, 8, 4, 333, 333, 16, 16},
  };
  int seed = 1;
  for (const auto& g : geometries) {
    for (const auto layout : {Layout::kContiguous, Layout::kHeadSplit, Layout::kCacheSlice,
                              Layout::kSwappedKeys, Layout::kStrided}) {
      const auto inputs = Inputs(g, layout, seed += 3);
      for (const auto& m : MaskCases()) {
        const auto mask = m.mask(g, seed);
        const float scale = 1.0f / std::sqrt(static_cast<float>(g.head_dim));
        SCOPED_TRACE(testing::Message()
                     << g.batch << "x" << g.heads << "/" << g.kv_heads << " " << g.queries << "x"
                     << g.keys << " d" << g.head_dim << "/" << g.value_dim << " layout "
                     << static_cast<int>(layout) << " " << m.name);
        ASSERT_TRUE(IsFastAttention(inputs[0], inputs[1], inputs[2], m.mode, mask));
        const auto y =
            ScaledDotProductAttention(inputs[0], inputs[1], inputs[2], scale, m.mode, mask);
        const auto expected = mx::fast::scaled_dot_product_attention(inputs[0], inputs[1],
                                                                     inputs[2], scale, m.mode, mask);
        ASSERT_EQ(y.shape(), expected.shape());
        ASSERT_EQ(y.dtype(), mx::float32);
        EXPECT_LE(Difference(y, expected), 1e-5f);
      }
    }
  }
}

// A query whose every key is masked out gets what MLX gives it, with a boolean mask and with
// -inf added; the other queries are unaffected.
TEST(ScaledDotProductAttention, FullyMaskedQueriesMatchMlx) {
  const Geometry g{1, 2, 2, 5, 9, 8, 8};
  const auto inputs = Inputs(g, Layout::kContiguous, 7);
  auto allowed = mx::greater(RandomArray({g.queries, g.keys}, 3, 1.0f), mx::array(-1.0f));
  allowed = mx::concatenate({mx::zeros({1, g.keys}, mx::bool_),
                             mx::slice(allowed, {1, 0}, {g.queries, g.keys})},
                            /*axis=*/0);
  const auto added = mx::where(allowed, mx::array(0.0f),
                               mx::array(-std::numeric_limits<float>::infinity()));
  for (const auto& mask : {allowed, added}) {
    const auto y = ScaledDotProductAttention(inputs[0], inputs[1], inputs[2], 0.5f, "array", mask);
    const auto expected =
        mx::fast::scaled_dot_product_attention(inputs[0], inputs[1], inputs[2], 0.5f, "array",
                                               mask);
    EXPECT_LE(Difference(y, expected), 2e-5f) << mask.dtype();
  }
}

// Arguments the kernel does not take go to MLX's operation and give its result exactly:
// half-precision inputs, a float16 mask, a mask in the "" mode.
TEST(ScaledDotProductAttention, OtherArgumentsGoToMlx) {
  const Geometry g{1, 4, 2, 11, 11, 16, 16};
  const auto inputs = Inputs(g, Layout::kHeadSplit, 11);
  for (const auto type : {mx::float16, mx::bfloat16}) {
    const auto q = mx::astype(inputs[0], type);
    const auto k = mx::astype(inputs[1], type);
    const auto v = mx::astype(inputs[2], type);
    for (const std::string mode : {"", "causal"}) {
      EXPECT_FALSE(IsFastAttention(q, k, v, mode, {}));
      const auto y = ScaledDotProductAttention(q, k, v, 0.25f, mode);
      EXPECT_EQ(y.dtype(), type);
      EXPECT_TRUE(mx::array_equal(y, mx::fast::scaled_dot_product_attention(q, k, v, 0.25f, mode))
                      .item<bool>());
    }
  }
  const auto half_mask = mx::astype(RandomArray({g.queries, g.keys}, 5, 1.0f), mx::float16);
  EXPECT_FALSE(IsFastAttention(inputs[0], inputs[1], inputs[2], "array", half_mask));
  const auto narrow_keys = mx::slice(inputs[1], {0, 0, 0, 0}, {1, 2, 11, 8});
  EXPECT_FALSE(IsFastAttention(inputs[0], narrow_keys, inputs[2], "", {}));
}

// Depthwise convolutions against MLX's conv1d on the same arrays: an encoder-sized one (a minute
// of 80 ms frames, width 1024, kernel 9), odd widths, strides, dilations, padding that leaves a
// single frame, and inputs that are transposed or sliced views.
TEST(Conv1d, DepthwiseEqualsMlxConvolution) {
  struct Case {
    int batch, length, channels, kernel, stride, padding, dilation;
  };
  const Case cases[] = {{1, 750, 1024, 9, 1, 4, 1}, {2, 17, 5, 3, 2, 1, 1}, {1, 5, 7, 5, 1, 2, 2},
                        {3, 40, 33, 11, 3, 0, 2},   {1, 1, 19, 1, 1, 0, 1}, {1, 3, 16, 7, 1, 2, 1}};
  int seed = 100;
  for (const auto& c : cases) {
    const auto weight = RandomArray({c.channels, c.kernel, 1}, ++seed, 0.5f);
    const auto plain = RandomArray({c.batch, c.length, c.channels}, ++seed, 1.0f);
    const auto swapped =
        mx::swapaxes(RandomArray({c.batch, c.channels, c.length}, ++seed, 1.0f), 1, 2);
    const auto sliced = mx::slice(RandomArray({c.batch, c.length + 3, c.channels + 2}, ++seed, 1.0f),
                                  {0, 2, 1}, {c.batch, c.length + 2, c.channels + 1});
    for (const auto& x : {plain, swapped, sliced}) {
      SCOPED_TRACE(testing::Message() << c.batch << "x" << c.length << "x" << c.channels << " k"
                                      << c.kernel << " s" << c.stride << " p" << c.padding
                                      << " d" << c.dilation);
      ASSERT_TRUE(
          IsFastConv1d(x, weight, c.stride, c.padding, c.dilation, /*groups=*/c.channels));
      const auto y = Conv1d(x, weight, c.stride, c.padding, c.dilation, c.channels);
      const auto expected = mx::conv1d(x, weight, c.stride, c.padding, c.dilation, c.channels);
      ASSERT_EQ(y.shape(), expected.shape());
      EXPECT_LE(Difference(y, expected), 2e-6f);
    }
  }
}

// Ordinary and other grouped convolutions, half precision, and kernels longer than the padded
// input go to MLX's operation (which gives its own result or error).
TEST(Conv1d, OtherConvolutionsGoToMlx) {
  const auto x = RandomArray({1, 12, 8}, 1, 1.0f);
  const auto full = RandomArray({6, 3, 8}, 2, 1.0f);
  const auto paired = RandomArray({8, 3, 2}, 3, 1.0f);
  const auto depthwise = RandomArray({8, 3, 1}, 4, 1.0f);
  EXPECT_FALSE(IsFastConv1d(x, full, 1, 1, 1, 1));
  EXPECT_TRUE(mx::array_equal(Conv1d(x, full, 1, 1, 1, 1), mx::conv1d(x, full, 1, 1, 1, 1))
                  .item<bool>());
  EXPECT_FALSE(IsFastConv1d(x, paired, 1, 1, 1, 4));
  EXPECT_TRUE(mx::array_equal(Conv1d(x, paired, 1, 1, 1, 4), mx::conv1d(x, paired, 1, 1, 1, 4))
                  .item<bool>());
  const auto half = mx::astype(x, mx::float16);
  const auto half_weight = mx::astype(depthwise, mx::float16);
  EXPECT_FALSE(IsFastConv1d(half, half_weight, 1, 1, 1, 8));
  EXPECT_EQ(Conv1d(half, half_weight, 1, 1, 1, 8).dtype(), mx::float16);
  const auto long_kernel = RandomArray({8, 20, 1}, 5, 1.0f);
  EXPECT_FALSE(IsFastConv1d(x, long_kernel, 1, 2, 1, 8));
  EXPECT_THROW(mx::eval(Conv1d(x, long_kernel, 1, 2, 1, 8)), std::exception);
}

}  // namespace
}  // namespace qwen3_asr
