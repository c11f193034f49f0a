#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fast_ops.h"
#include "tests/support/model_dir.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;
using test_support::RandomArray;

struct Geometry {
  int batch, heads, kv_heads, queries, keys, head_dim, value_dim;
  int position_rows;   // at least queries + keys - 1
  int position_batch;  // 1 or batch
};

// [B, H, L, D] as the models pass it: the transpose of a [B, L, H, D] projection.
mx::array HeadSplit(int batch, int heads, int length, int dim, int seed) {
  return mx::transpose(RandomArray({batch, length, heads, dim}, seed, 1.0f), {0, 2, 1, 3});
}

struct Inputs {
  mx::array q, position_q, k, v, positions;
};

Inputs MakeInputs(const Geometry& g, int seed) {
  return {HeadSplit(g.batch, g.heads, g.queries, g.head_dim, seed),
          HeadSplit(g.batch, g.heads, g.queries, g.head_dim, seed + 1),
          HeadSplit(g.batch, g.kv_heads, g.keys, g.head_dim, seed + 2),
          HeadSplit(g.batch, g.kv_heads, g.keys, g.value_dim, seed + 3),
          HeadSplit(g.position_batch, g.heads, g.position_rows, g.head_dim, seed + 4)};
}

// The same attention composed of MLX operations in `type`, written apart from the operation
// under test: the position scores of every query against every position row, then query i's
// score for key j picked from row L_q - 1 - i + j by index, added to the content scores.
mx::array Reference(const Inputs& in, float scale, mx::Dtype type = mx::float32) {
  const auto wide = [&](const mx::array& a) { return mx::astype(a, type); };
  const int batch = in.q.shape(0);
  const int heads = in.q.shape(1);
  const int queries = in.q.shape(2);
  const int keys = in.k.shape(2);
  const int group = heads / in.k.shape(1);
  const auto k = mx::repeat(wide(in.k), group, /*axis=*/1);
  const auto v = mx::repeat(wide(in.v), group, /*axis=*/1);
  const auto content = mx::matmul(wide(in.q), mx::swapaxes(k, 2, 3));
  const auto every_row = mx::matmul(wide(in.position_q), mx::swapaxes(wide(in.positions), 2, 3));
  std::vector<int> rows(static_cast<std::size_t>(queries) * keys);
  for (int i = 0; i < queries; ++i) {
    for (int j = 0; j < keys; ++j)
      rows[static_cast<std::size_t>(i) * keys + j] = queries - 1 - i + j;
  }
  const auto index = mx::broadcast_to(mx::array(rows.data(), {1, 1, queries, keys}, mx::int32),
                                      {batch, heads, queries, keys});
  const auto position = mx::take_along_axis(
      mx::broadcast_to(every_row, {batch, heads, queries, every_row.shape(3)}), index, 3);
  const auto scores = mx::multiply(mx::add(content, position), mx::array(scale, type));
  return mx::matmul(mx::softmax(scores, -1, /*precise=*/true), v);
}

float LargestDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

const std::vector<Geometry>& Geometries() {
  static const std::vector<Geometry> geometries = {
      {1, 1, 1, 1, 1, 8, 8, 1, 1},          // one frame
      {1, 4, 4, 37, 37, 16, 16, 73, 1},     // self-attention, odd length
      {1, 2, 2, 5, 23, 8, 8, 45, 1},        // new frames over a cached history
      {2, 3, 3, 19, 19, 24, 20, 44, 1},     // a batch sharing longer positions, odd value width
      {2, 6, 2, 33, 33, 16, 16, 65, 2},     // grouped key/value heads, positions per batch entry
      {1, 8, 8, 301, 301, 64, 64, 601, 1},  // several blocks of queries per head
  };
  return geometries;
}

std::string Describe(const Geometry& g) {
  return std::to_string(g.batch) + "x" + std::to_string(g.heads) + "/" +
         std::to_string(g.kv_heads) + " " + std::to_string(g.queries) + "x" +
         std::to_string(g.keys) + " d" + std::to_string(g.head_dim) + "/" +
         std::to_string(g.value_dim) + " rows " + std::to_string(g.position_rows);
}

TEST(RelativeScaledDotProductAttention, EqualsTheComposedFloatAttention) {
  int seed = 1;
  for (const auto& g : Geometries()) {
    SCOPED_TRACE(Describe(g));
    const Inputs in = MakeInputs(g, seed += 5);
    const float scale = 1.0f / std::sqrt(static_cast<float>(g.head_dim));
    const auto y =
        RelativeScaledDotProductAttention(in.q, in.position_q, in.k, in.v, in.positions, scale);
    const auto expected = Reference(in, scale);
    ASSERT_EQ(y.shape(), expected.shape());
    ASSERT_EQ(y.dtype(), mx::float32);
    EXPECT_LE(LargestDifference(y, expected), 2e-5f);
  }
}

// Half precision: the float32 attention of the widened arrays rounded once to the type, so
// within one rounding of it (2^-8 relative for bfloat16, 2^-11 for float16, plus the float32
// sums' order), and near MLX's own composition in the type, which rounds every step.
TEST(RelativeScaledDotProductAttention, HalfPrecisionIsRoundedFloatAttention) {
  int seed = 100;
  for (const auto type : {mx::bfloat16, mx::float16}) {
    for (const auto& g : Geometries()) {
      SCOPED_TRACE(testing::Message() << type << " " << Describe(g));
      const Inputs wide = MakeInputs(g, seed += 5);
      const auto narrow = [&](const mx::array& a) { return mx::astype(a, type); };
      const Inputs in{narrow(wide.q), narrow(wide.position_q), narrow(wide.k), narrow(wide.v),
                      narrow(wide.positions)};
      const float scale = 1.0f / std::sqrt(static_cast<float>(g.head_dim));
      const auto y =
          RelativeScaledDotProductAttention(in.q, in.position_q, in.k, in.v, in.positions, scale);
      ASSERT_EQ(y.dtype(), type);
      const auto reference = Reference(in, scale);
      const float relative = type == mx::bfloat16 ? 1.0f / 256 : 1.0f / 2048;
      const auto excess = mx::subtract(
          mx::abs(mx::subtract(mx::astype(y, mx::float32), reference)),
          mx::add(mx::multiply(mx::abs(reference), mx::array(relative)), mx::array(1e-5f)));
      EXPECT_LE(mx::max(excess).item<float>(), 0.0f);

      // MLX in the type: scores, position scores and weights each rounded.
      const auto mlx = Reference(in, scale, type);
      const float largest = mx::max(mx::abs(mx::astype(mlx, mx::float32))).item<float>();
      EXPECT_LE(LargestDifference(y, mlx), largest / 16);
    }
  }
}

// Arrays of different types take MLX's composition, which gives the same attention.
TEST(RelativeScaledDotProductAttention, MixedTypesTakeMlxComposition) {
  const Geometry g{1, 2, 2, 7, 11, 8, 8, 17, 1};
  Inputs in = MakeInputs(g, 300);
  const float scale = 0.3f;
  const auto expected = Reference(in, scale);
  in.positions = mx::astype(in.positions, mx::bfloat16);
  const auto y =
      RelativeScaledDotProductAttention(in.q, in.position_q, in.k, in.v, in.positions, scale);
  ASSERT_EQ(y.dtype(), mx::float32);
  // Only the positions were rounded to bfloat16.
  EXPECT_LE(LargestDifference(y, Reference(in, scale)), 2e-5f);
  EXPECT_LE(LargestDifference(y, expected), 0.05f);
}

TEST(RelativeScaledDotProductAttention, RefusesPositionsThatDoNotFit) {
  const Geometry g{2, 4, 4, 6, 9, 8, 8, 14, 1};
  const Inputs in = MakeInputs(g, 400);
  const auto attend = [&](const mx::array& position_q, const mx::array& positions) {
    return RelativeScaledDotProductAttention(in.q, position_q, in.k, in.v, positions, 0.5f);
  };
  const struct {
    std::string name;
    mx::array position_q, positions;
  } cases[] = {
      {"one row short", in.position_q, RandomArray({1, 4, 13, 8}, 1, 1.0f)},
      {"narrower rows", in.position_q, RandomArray({1, 4, 14, 4}, 2, 1.0f)},
      {"other heads", in.position_q, RandomArray({1, 3, 14, 8}, 3, 1.0f)},
      {"other batch", in.position_q, RandomArray({3, 4, 14, 8}, 4, 1.0f)},
      {"three axes", in.position_q, RandomArray({4, 14, 8}, 5, 1.0f)},
      {"position queries of another length", RandomArray({2, 4, 5, 8}, 6, 1.0f), in.positions},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(attend(c.position_q, c.positions), std::invalid_argument) << c.name;
  }
  // Exactly queries + keys - 1 rows are enough.
  EXPECT_NO_THROW(mx::eval(attend(in.position_q, in.positions)));
}

}  // namespace
}  // namespace qwen3_asr
