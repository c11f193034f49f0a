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

// Within one rounding of `type` of MLX's value (2^-7 of it for bfloat16, 2^-10 for float16),
// plus the float32 summation's error: both sum in float32, in different orders, and round once.
void ExpectHalfClose(const mx::array& y, const mx::array& expected, float absolute) {
  ASSERT_EQ(y.dtype(), expected.dtype());
  ASSERT_EQ(y.shape(), expected.shape());
  const float relative = expected.dtype() == mx::bfloat16 ? 1.0f / 128 : 1.0f / 1024;
  const auto wide = mx::astype(y, mx::float32);
  const auto reference = mx::astype(expected, mx::float32);
  const auto excess = mx::subtract(
      mx::abs(mx::subtract(wide, reference)),
      mx::add(mx::multiply(mx::abs(reference), mx::array(relative)), mx::array(absolute)));
  EXPECT_LE(mx::max(excess).item<float>(), 0.0f)
      << "largest difference " << mx::max(mx::abs(mx::subtract(wide, reference))).item<float>();
}

// Half-precision attention: the float32 attention of the widened arrays rounded once, which is
// within half-precision rounding of MLX's own result (MLX rounds the scores and weights too).
TEST(ScaledDotProductAttention, HalfPrecisionIsRoundedFloatAttention) {
  const std::vector<Geometry> geometries = {{1, 4, 2, 11, 11, 16, 16}, {1, 8, 8, 75, 75, 64, 64}};
  int seed = 40;
  for (const auto type : {mx::float16, mx::bfloat16}) {
    for (const auto& g : geometries) {
      const auto inputs = Inputs(g, Layout::kHeadSplit, seed += 3);
      const auto q = mx::astype(inputs[0], type);
      const auto k = mx::astype(inputs[1], type);
      const auto v = mx::astype(inputs[2], type);
      const auto wide = [](const mx::array& a) { return mx::astype(a, mx::float32); };
      const auto additive =
          mx::astype(RandomArray({g.batch, g.heads, g.queries, g.keys}, seed, 2.0f), type);
      const auto allowed = mx::greater(RandomArray({g.queries, g.keys}, seed + 1, 1.0f),
                                       mx::array(-0.8f));
      struct Masked {
        std::string mode;
        std::optional<mx::array> mask;
        std::optional<mx::array> wide_mask;
      };
      for (const auto& m : {Masked{"", {}, {}}, Masked{"causal", {}, {}},
                            Masked{"array", additive, wide(additive)},
                            Masked{"array", allowed, allowed}}) {
        SCOPED_TRACE(testing::Message() << type << " " << g.queries << "x" << g.keys << " "
                                        << m.mode << (m.mask ? " with mask" : ""));
        ASSERT_TRUE(IsFastAttention(q, k, v, m.mode, m.mask));
        const auto y = ScaledDotProductAttention(q, k, v, 0.25f, m.mode, m.mask);
        ASSERT_EQ(y.dtype(), type);
        const auto reference = mx::astype(
            mx::fast::scaled_dot_product_attention(wide(q), wide(k), wide(v), 0.25f, m.mode,
                                                   m.wide_mask),
            type);
        ExpectHalfClose(y, reference, 1e-5f);
        const auto mlx = mx::fast::scaled_dot_product_attention(q, k, v, 0.25f, m.mode, m.mask);
        const float largest = mx::max(mx::abs(mx::astype(mlx, mx::float32))).item<float>();
        EXPECT_LE(Difference(mx::astype(y, mx::float32), mx::astype(mlx, mx::float32)),
                  largest / 32);
      }
    }
  }
}

// Arguments the kernel does not take go to MLX's operation: a mask of another floating type
// than the queries', keys of another type, keys narrower than the queries.
TEST(ScaledDotProductAttention, OtherArgumentsGoToMlx) {
  const Geometry g{1, 4, 2, 11, 11, 16, 16};
  const auto inputs = Inputs(g, Layout::kHeadSplit, 11);
  const auto half_mask = mx::astype(RandomArray({g.queries, g.keys}, 5, 1.0f), mx::float16);
  EXPECT_FALSE(IsFastAttention(inputs[0], inputs[1], inputs[2], "array", half_mask));
  const auto q = mx::astype(inputs[0], mx::bfloat16);
  const auto k = mx::astype(inputs[1], mx::bfloat16);
  EXPECT_FALSE(IsFastAttention(q, k, inputs[2], "", {}));
  EXPECT_FALSE(IsFastAttention(q, k, mx::astype(inputs[2], mx::bfloat16), "array", half_mask));
  // MLX refuses a float16 mask for bfloat16 queries; so does this operation.
  EXPECT_THROW(ScaledDotProductAttention(q, k, mx::astype(inputs[2], mx::bfloat16), 0.25f,
                                         "array", half_mask),
               std::exception);
  const auto narrow_keys = mx::slice(inputs[1], {0, 0, 0, 0}, {1, 2, 11, 8});
  EXPECT_FALSE(IsFastAttention(inputs[0], narrow_keys, inputs[2], "", {}));
}

// Half-precision products against MLX's matmul and addmm on the same arrays: one row times a
// weight (as Linear passes it, transposed), odd sizes, batches that broadcast, transposed,
// sliced and strided views, and addmm's bias broadcast with alpha and beta.
TEST(Matmul, HalfPrecisionEqualsMlxProduct) {
  struct Case {
    std::string name;
    std::function<mx::array(int seed)> a;
    std::function<mx::array(int seed)> b;
  };
  auto random = [](mx::Shape shape) {
    return [shape](int seed) { return RandomArray(shape, seed, 1.0f); };
  };
  auto weight = [](int rows, int columns) {
    return [=](int seed) { return mx::transpose(RandomArray({rows, columns}, seed, 1.0f)); };
  };
  const std::vector<Case> cases = {
      {"one row times a weight", random({1, 1, 64}), weight(48, 64)},
      {"a few rows times a weight", random({1, 3, 200}), weight(33, 200)},
      {"rows times a weight", random({1, 37, 129}), weight(65, 129)},
      {"contiguous right side", random({37, 129}), random({129, 65})},
      {"batched", random({2, 3, 17, 33}), random({2, 3, 33, 19})},
      {"2-D right side broadcast over a batch", random({4, 5, 24}), random({24, 7})},
      {"batch axes broadcast both ways", random({3, 1, 9, 10}), random({1, 4, 10, 6})},
      {"attention scores (keys transposed)", random({1, 8, 15, 16}),
       [](int seed) {
         return mx::swapaxes(RandomArray({1, 8, 31, 16}, seed, 1.0f), 2, 3);
       }},
      {"left side transposed",
       [](int seed) {
         return mx::swapaxes(RandomArray({2, 40, 23}, seed, 1.0f), 1, 2);
       },
       random({40, 11})},
      {"strided views",
       [](int seed) {
         return mx::slice(RandomArray({9, 50}, seed, 1.0f), {1, 0}, {9, 50}, {2, 3});
       },
       [](int seed) {
         return mx::slice(RandomArray({20, 14}, seed, 1.0f), {3, 1}, {20, 14}, {1, 2});
       }},
  };
  int seed = 300;
  for (const auto type : {mx::bfloat16, mx::float16}) {
    for (const auto& c : cases) {
      const auto a = mx::astype(c.a(++seed), type);
      const auto b = mx::astype(c.b(++seed), type);
      SCOPED_TRACE(testing::Message() << c.name << " " << a.shape() << " x " << b.shape() << " "
                                      << type);
      ASSERT_TRUE(IsFastMatmul(a, b));
      const float absolute = 1e-5f * a.shape(-1);
      ExpectHalfClose(Matmul(a, b), mx::matmul(a, b), absolute);
      const int m = a.shape(-2);
      const int n = b.shape(-1);
      const auto bias = mx::astype(RandomArray({n}, ++seed, 1.0f), type);
      const auto full = mx::astype(RandomArray({m, n}, ++seed, 1.0f), type);
      ExpectHalfClose(Addmm(bias, a, b), mx::addmm(bias, a, b), absolute);
      ExpectHalfClose(Addmm(full, a, b, 0.5f, 2.0f), mx::addmm(full, a, b, 0.5f, 2.0f), absolute);
    }
  }
}

// Float32 products (which MLX already sends to OpenBLAS), mixed types and vectors go to MLX's
// operation and give its result exactly.
TEST(Matmul, OtherProductsGoToMlx) {
  const auto a = RandomArray({5, 8}, 1, 1.0f);
  const auto b = RandomArray({8, 3}, 2, 1.0f);
  const auto half_a = mx::astype(a, mx::bfloat16);
  const auto half_b = mx::astype(b, mx::bfloat16);
  const auto vector = mx::astype(RandomArray({8}, 3, 1.0f), mx::bfloat16);
  EXPECT_FALSE(IsFastMatmul(a, b));
  EXPECT_FALSE(IsFastMatmul(half_a, b));
  EXPECT_FALSE(IsFastMatmul(half_a, mx::astype(b, mx::float16)));
  EXPECT_FALSE(IsFastMatmul(half_a, vector));
  EXPECT_TRUE(mx::array_equal(Matmul(a, b), mx::matmul(a, b)).item<bool>());
  EXPECT_TRUE(mx::array_equal(Matmul(half_a, b), mx::matmul(half_a, b)).item<bool>());
  EXPECT_TRUE(mx::array_equal(Matmul(half_a, vector), mx::matmul(half_a, vector)).item<bool>());
  const auto float_bias = RandomArray({3}, 4, 1.0f);
  EXPECT_TRUE(
      mx::array_equal(Addmm(float_bias, half_a, half_b), mx::addmm(float_bias, half_a, half_b))
          .item<bool>());
  EXPECT_THROW(Matmul(half_a, mx::astype(RandomArray({7, 3}, 5, 1.0f), mx::bfloat16)),
               std::exception);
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

// Half-precision convolutions of kernel 1 (a product per frame) against MLX's conv1d: odd
// widths, a batch, and inputs that are transposed views.
TEST(Conv1d, HalfPointwiseEqualsMlxConvolution) {
  struct Case {
    int batch, length, in, out;
  };
  const Case cases[] = {{1, 75, 64, 128}, {2, 9, 13, 7}, {1, 1, 33, 5}};
  int seed = 400;
  for (const auto type : {mx::bfloat16, mx::float16}) {
    for (const auto& c : cases) {
      const auto weight = mx::astype(RandomArray({c.out, 1, c.in}, ++seed, 0.5f), type);
      const auto plain = mx::astype(RandomArray({c.batch, c.length, c.in}, ++seed, 1.0f), type);
      const auto swapped = mx::astype(
          mx::swapaxes(RandomArray({c.batch, c.in, c.length}, ++seed, 1.0f), 1, 2), type);
      for (const auto& x : {plain, swapped}) {
        SCOPED_TRACE(testing::Message() << x.shape() << " to " << c.out << " " << type);
        ASSERT_TRUE(IsFastConv1d(x, weight, 1, 0, 1, 1));
        ExpectHalfClose(Conv1d(x, weight), mx::conv1d(x, weight), 1e-5f * c.in);
      }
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
  const auto half_pointwise = mx::astype(RandomArray({6, 1, 8}, 6, 1.0f), mx::float16);
  EXPECT_FALSE(IsFastConv1d(half, half_pointwise, 2, 0, 1, 1));
  EXPECT_FALSE(IsFastConv1d(half, half_pointwise, 1, 1, 1, 1));
  const auto long_kernel = RandomArray({8, 20, 1}, 5, 1.0f);
  EXPECT_FALSE(IsFastConv1d(x, long_kernel, 1, 2, 1, 8));
  EXPECT_THROW(mx::eval(Conv1d(x, long_kernel, 1, 2, 1, 8)), std::exception);
}

// 2-D convolutions against MLX's conv2d on the same arrays, in every floating type: a
// subsampling front end's first convolution (one channel in), depthwise ones with stride and
// padding, pointwise ones, odd sizes with dilation and uneven kernels, padding that leaves one
// output pixel, and inputs that are transposed views.
TEST(Conv2d, EqualsMlxConvolution) {
  struct Case {
    int batch, height, width, channels, out_channels, kernel_h, kernel_w;
    std::pair<int, int> stride, padding, dilation;
    bool depthwise;
  };
  const Case cases[] = {
      {1, 61, 32, 1, 16, 3, 3, {2, 2}, {1, 1}, {1, 1}, false},
      {1, 31, 16, 24, 24, 3, 3, {2, 2}, {1, 1}, {1, 1}, true},
      {2, 7, 5, 33, 17, 1, 1, {1, 1}, {0, 0}, {1, 1}, false},
      {1, 9, 11, 5, 7, 3, 2, {1, 2}, {0, 1}, {2, 1}, false},
      {2, 10, 9, 17, 17, 2, 3, {1, 1}, {1, 0}, {1, 2}, true},
      {1, 2, 3, 8, 4, 3, 3, {2, 2}, {1, 1}, {1, 1}, false},
      {1, 40, 40, 64, 64, 3, 3, {1, 1}, {1, 1}, {1, 1}, false},
  };
  int seed = 500;
  for (const auto type : {mx::float32, mx::bfloat16, mx::float16}) {
    for (const auto& c : cases) {
      const int groups = c.depthwise ? c.channels : 1;
      const auto weight = mx::astype(
          RandomArray({c.out_channels, c.kernel_h, c.kernel_w, c.channels / groups}, ++seed, 0.5f),
          type);
      const auto plain = RandomArray({c.batch, c.height, c.width, c.channels}, ++seed, 1.0f);
      const auto transposed =
          mx::swapaxes(RandomArray({c.batch, c.width, c.height, c.channels}, ++seed, 1.0f), 1, 2);
      for (const auto& wide : {plain, transposed}) {
        const auto x = mx::astype(wide, type);
        SCOPED_TRACE(testing::Message() << type << " " << x.shape() << " weight " << weight.shape()
                                        << " stride " << c.stride.first << "," << c.stride.second
                                        << " padding " << c.padding.first << ","
                                        << c.padding.second << " dilation " << c.dilation.first
                                        << "," << c.dilation.second << " groups " << groups);
        ASSERT_TRUE(IsFastConv2d(x, weight, c.stride, c.padding, c.dilation, groups));
        const auto y = Conv2d(x, weight, c.stride, c.padding, c.dilation, groups);
        const auto expected = mx::conv2d(x, weight, c.stride, c.padding, c.dilation, groups);
        const int depth = c.kernel_h * c.kernel_w * c.channels / groups;
        if (type == mx::float32) {
          ASSERT_EQ(y.shape(), expected.shape());
          EXPECT_LE(Difference(y, expected), 1e-6f * depth);
        } else {
          ExpectHalfClose(y, expected, 1e-5f * depth);
        }
      }
    }
  }
}

// Other grouped convolutions, mixed types, and kernels larger than the padded input go to
// MLX's operation (which gives its own result or error).
TEST(Conv2d, OtherConvolutionsGoToMlx) {
  const auto x = RandomArray({1, 6, 6, 8}, 1, 1.0f);
  const auto paired = RandomArray({8, 3, 3, 2}, 2, 1.0f);
  EXPECT_FALSE(IsFastConv2d(x, paired, {1, 1}, {0, 0}, {1, 1}, 4));
  EXPECT_TRUE(mx::array_equal(Conv2d(x, paired, {1, 1}, {0, 0}, {1, 1}, 4),
                              mx::conv2d(x, paired, {1, 1}, {0, 0}, {1, 1}, 4))
                  .item<bool>());
  const auto weight = RandomArray({4, 3, 3, 8}, 3, 1.0f);
  EXPECT_FALSE(IsFastConv2d(x, mx::astype(weight, mx::bfloat16), {1, 1}, {0, 0}, {1, 1}, 1));
  const auto large = RandomArray({4, 9, 3, 8}, 4, 1.0f);
  EXPECT_FALSE(IsFastConv2d(x, large, {1, 1}, {1, 1}, {1, 1}, 1));
  EXPECT_THROW(mx::eval(Conv2d(x, large, {1, 1}, {1, 1}, {1, 1}, 1)), std::exception);
}

// Softmax over the last axis against MLX's: rows of every width around a vector register, many
// rows (spread over the pool), transposed and sliced views, -inf entries (masked keys), a row
// of nothing but -inf (NaN on both sides) and large values.
TEST(Softmax, EqualsMlxSoftmax) {
  const float inf = std::numeric_limits<float>::infinity();
  auto masked = RandomArray({6, 37}, 601, 4.0f);
  masked = mx::where(mx::greater(masked, mx::array(3.0f)), mx::array(-inf), masked);
  masked = mx::concatenate({masked, mx::full({1, 37}, -inf)}, /*axis=*/0);
  const std::vector<mx::array> inputs = {
      RandomArray({1}, 602, 1.0f),
      RandomArray({7}, 603, 3.0f),
      RandomArray({3, 33}, 604, 10.0f),
      RandomArray({2, 8, 75, 1501}, 605, 5.0f),
      mx::swapaxes(RandomArray({4, 19, 16}, 606, 2.0f), 1, 2),
      mx::slice(RandomArray({9, 40}, 607, 2.0f), {1, 3}, {9, 40}, {2, 2}),
      masked,
      mx::multiply(RandomArray({5, 64}, 608, 1.0f), mx::array(1e4f))};
  for (const auto& x : inputs) {
    SCOPED_TRACE(testing::Message() << x.shape());
    ASSERT_TRUE(IsFastSoftmax(x, -1));
    for (const bool precise : {false, true}) {
      const auto y = Softmax(x, -1, precise);
      const auto expected = mx::softmax(x, -1, precise);
      ASSERT_EQ(y.shape(), expected.shape());
      // Both sum a row in float32 in different orders: relative rounding of the sum.
      const auto excess = mx::subtract(mx::abs(mx::subtract(y, expected)),
                                       mx::multiply(mx::abs(expected), mx::array(2e-5f)));
      EXPECT_LE(mx::max(mx::where(mx::isnan(expected), mx::array(0.0f), excess)).item<float>(),
                1e-9f);
      EXPECT_TRUE(mx::array_equal(mx::isnan(y), mx::isnan(expected)).item<bool>());
    }
  }
  // Other axes and half precision go to MLX.
  const auto x = RandomArray({4, 6}, 609, 1.0f);
  EXPECT_FALSE(IsFastSoftmax(x, 0));
  EXPECT_TRUE(mx::array_equal(Softmax(x, 0), mx::softmax(x, 0)).item<bool>());
  const auto half = mx::astype(x, mx::bfloat16);
  EXPECT_FALSE(IsFastSoftmax(half, -1));
  EXPECT_TRUE(mx::array_equal(Softmax(half, -1, true), mx::softmax(half, -1, true)).item<bool>());
}

// Layer and RMS normalization against MLX's operations: widths around a vector register and a
// model's 1024, one row to many (spread over the pool), rows far from zero (where a one-pass
// variance would lose precision), transposed and sliced views, and weight or bias absent.
TEST(Norms, EqualMlxNormalization) {
  const int widths[] = {1, 7, 16, 33, 128, 1024};
  int seed = 200;
  for (const int width : widths) {
    const auto weight = RandomArray({width}, ++seed, 1.0f);
    const auto bias = RandomArray({width}, ++seed, 1.0f);
    const std::vector<mx::array> inputs = {
        RandomArray({width}, ++seed, 3.0f),
        RandomArray({2, 301, width}, ++seed, 3.0f),
        mx::swapaxes(RandomArray({3, width, 9}, ++seed, 1.0f), 1, 2),
        mx::slice(RandomArray({7, width + 5}, ++seed, 1.0f), {1, 2}, {7, width + 2})};
    for (const auto& x : inputs) {
      SCOPED_TRACE(testing::Message() << "width " << width << " shape " << x.shape());
      using Optional = std::optional<mx::array>;
      for (const auto& [w, b] : {std::pair<Optional, Optional>{weight, bias},
                                 {weight, std::nullopt},
                                 {std::nullopt, bias},
                                 {std::nullopt, std::nullopt}}) {
        ASSERT_TRUE(IsFastNorm(x, w, b));
        const auto layer = LayerNorm(x, w, b, 1e-5f);
        const auto expected_layer = mx::fast::layer_norm(x, w, b, 1e-5f);
        ASSERT_EQ(layer.shape(), x.shape());
        EXPECT_LE(Difference(layer, expected_layer), 1e-5f);
      }
      for (const auto& w : {std::optional<mx::array>(weight), std::optional<mx::array>()}) {
        const auto rms = RmsNorm(x, w, 1e-6f);
        const auto expected_rms = mx::fast::rms_norm(x, w, 1e-6f);
        ASSERT_EQ(rms.shape(), x.shape());
        EXPECT_LE(Difference(rms, expected_rms), 1e-5f);
      }
    }
  }
  // Rows far from zero: the float32 mean is off by a rounding of 1000, which the small spread
  // magnifies, in MLX's result as in ours. Both against the exact normalization of the same
  // float32 values: ours within twice MLX's error.
  for (const int width : widths) {
    if (width == 1) continue;
    const auto x = mx::add(RandomArray({5, width}, ++seed, 0.01f), mx::array(1000.0f));
    const auto values = test_support::FloatValues(x);
    std::vector<float> exact(values.size());
    for (int r = 0; r < 5; ++r) {
      double mean = 0, variance = 0;
      for (int i = 0; i < width; ++i) mean += values[r * width + i];
      mean /= width;
      for (int i = 0; i < width; ++i) {
        variance += (values[r * width + i] - mean) * (values[r * width + i] - mean);
      }
      variance /= width;
      for (int i = 0; i < width; ++i) {
        exact[r * width + i] =
            static_cast<float>((values[r * width + i] - mean) / std::sqrt(variance + 1e-5));
      }
    }
    const auto reference = mx::array(exact.data(), x.shape());
    const float ours = Difference(LayerNorm(x, {}, {}, 1e-5f), reference);
    const float mlx = Difference(mx::fast::layer_norm(x, {}, {}, 1e-5f), reference);
    EXPECT_LE(ours, 2 * mlx + 1e-5f) << "width " << width;
  }

  // Weights of another type or width go to MLX.
  const auto x = RandomArray({4, 8}, 1, 1.0f);
  EXPECT_FALSE(IsFastNorm(x, mx::astype(RandomArray({8}, 2, 1.0f), mx::float16), {}));
  EXPECT_FALSE(IsFastNorm(mx::astype(x, mx::bfloat16), RandomArray({8}, 2, 1.0f), {}));
  EXPECT_FALSE(IsFastNorm(x, RandomArray({7}, 2, 1.0f), {}));
}

// Half precision: the float32 normalization of the widened values rounded once, which is within
// half-precision rounding of MLX's own result (MLX rounds the normalized values, then their
// product with the weight, then the sum with the bias); rows spread over the pool and a view.
TEST(Norms, HalfPrecisionIsRoundedFloatNormalization) {
  const int width = 1024;
  const auto wide = [](const std::optional<mx::array>& a) -> std::optional<mx::array> {
    if (!a) return std::nullopt;
    return mx::astype(*a, mx::float32);
  };
  for (const auto type : {mx::bfloat16, mx::float16}) {
    const auto weight = mx::astype(RandomArray({width}, 210, 1.0f), type);
    const auto bias = mx::astype(RandomArray({width}, 211, 1.0f), type);
    for (const auto& values : {RandomArray({2, 301, width}, 212, 3.0f),
                               mx::swapaxes(RandomArray({3, width, 9}, 213, 1.0f), 1, 2)}) {
      const auto x = mx::astype(values, type);
      using Optional = std::optional<mx::array>;
      for (const auto& [w, b] : {std::pair<Optional, Optional>{weight, bias},
                                 {std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(testing::Message() << type << " " << x.shape() << (w ? " weighted" : ""));
        ASSERT_TRUE(IsFastNorm(x, w, b));
        const auto layer = LayerNorm(x, w, b, 1e-5f);
        const auto rms = RmsNorm(x, w, 1e-6f);
        ExpectHalfClose(
            layer,
            mx::astype(mx::fast::layer_norm(mx::astype(x, mx::float32), wide(w), wide(b), 1e-5f),
                       type),
            1e-5f);
        ExpectHalfClose(
            rms, mx::astype(mx::fast::rms_norm(mx::astype(x, mx::float32), wide(w), 1e-6f), type),
            1e-5f);
        // MLX's roundings of values up to about 4 times weights up to about 4.
        const float absolute = type == mx::bfloat16 ? 0.125f : 0.016f;
        ExpectHalfClose(layer, mx::fast::layer_norm(x, w, b, 1e-5f), absolute);
        ExpectHalfClose(rms, mx::fast::rms_norm(x, w, 1e-6f), absolute);
      }
    }
  }
}

}  // namespace
}  // namespace qwen3_asr
