#include "core/layers.h"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"
#include "tests/support/python.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;
using test_support::FloatValues;

const nlohmann::json& Reference() {
  static const nlohmann::json reference =
      nlohmann::json::parse(test_support::RunPython("tests/core/layers_reference.py"));
  return reference;
}

mx::array FromJson(const nlohmann::json& values, const mx::Shape& shape,
                   mx::Dtype dtype = mx::float32) {
  const auto floats = values.get<std::vector<float>>();
  return mx::astype(mx::array(floats.begin(), shape, mx::float32), dtype);
}

void ExpectNear(const mx::array& actual, const nlohmann::json& expected, double tolerance) {
  const auto values = FloatValues(actual);
  const auto reference = expected.get<std::vector<double>>();
  ASSERT_EQ(values.size(), reference.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_NEAR(values[i], reference[i], tolerance * std::max(1.0, std::abs(reference[i])))
        << "at " << i;
  }
}

TEST(Activations, Float32FastPathsReadViewsAndLeaveTheirInputAlone) {
  // Strided and broadcast views are read as the values they show; an input still in use is
  // not overwritten by the one-pass GELU or SiLU.
  const auto base = test_support::RandomArray({6, 4}, 41, 2.0f);
  struct Case {
    const char* name;
    mx::array x;
  };
  const Case cases[] = {{"transposed", mx::transpose(base)},
                        {"every other row", mx::slice(base, {0, 0}, {6, 4}, {2, 1})},
                        {"broadcast", mx::broadcast_to(mx::array({-1.5f, 0.5f}), {3, 2})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = FloatValues(c.x);
    const auto gelu = FloatValues(Gelu(c.x));
    const auto silu = FloatValues(Silu(c.x));
    ASSERT_EQ(gelu.size(), values.size());
    ASSERT_EQ(silu.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_NEAR(gelu[i], 0.5 * values[i] * (1.0 + std::erf(values[i] / std::sqrt(2.0))), 1e-6);
      EXPECT_NEAR(silu[i], values[i] / (1.0 + std::exp(-values[i])), 1e-6);
    }
    EXPECT_EQ(FloatValues(c.x), values);
  }
}

// The float32 fast paths against MLX's own operations on the same values: every length around a
// vector register and around the blocks the thread pool shares out, views, and the tails of the
// input range. MLX's erf is an approximation within 1.5e-7; ours is closer to the exact value.
TEST(Activations, Float32FastPathsEqualMlxOperations) {
  const auto wide = test_support::RandomArray({3, 70001}, 43, 6.0f);
  std::vector<mx::array> inputs = {
      test_support::RandomArray({1}, 44, 3.0f),         test_support::RandomArray({17}, 45, 3.0f),
      test_support::RandomArray({5, 33}, 46, 10.0f),    wide,
      mx::transpose(wide),                              mx::slice(wide, {0, 1}, {3, 70001}, {1, 3}),
      mx::array({-100.0f, -30.0f, -9.0f, 9.0f, 30.0f, 100.0f, 0.0f, -0.0f})};
  for (const auto& x : inputs) {
    SCOPED_TRACE(testing::Message() << x.shape());
    const auto mlx_silu = mx::multiply(x, mx::sigmoid(x));
    const auto half = mx::array(0.5f);
    const auto mlx_gelu =
        mx::multiply(mx::multiply(x, mx::add(mx::array(1.0f), mx::erf(mx::divide(
                                                                  x, mx::array(1.4142135f))))),
                     half);
    const auto bound = mx::add(mx::multiply(mx::abs(x), mx::array(3e-7f)), mx::array(1e-30f));
    EXPECT_TRUE(mx::all(mx::less_equal(mx::abs(mx::subtract(Silu(x), mlx_silu)),
                                       mx::multiply(bound, mx::array(0.5f))))
                    .item<bool>());
    EXPECT_TRUE(
        mx::all(mx::less_equal(mx::abs(mx::subtract(Gelu(x), mlx_gelu)), bound)).item<bool>());
  }
}

// The float32 gated linear unit against MLX's split and sigmoid: rows of every width around a
// vector register, many rows (spread over the pool), a transposed view; an odd width is refused.
TEST(Activations, GatedLinearUnitEqualsMlxOperations) {
  const auto reference = [](const mx::array& x) {
    const auto halves = mx::split(x, 2, /*axis=*/-1);
    return mx::multiply(halves[0], mx::sigmoid(halves[1]));
  };
  std::vector<mx::array> inputs = {test_support::RandomArray({2}, 50, 4.0f),
                                   test_support::RandomArray({3, 7, 34}, 51, 4.0f),
                                   test_support::RandomArray({2, 300, 2048}, 52, 4.0f),
                                   mx::transpose(test_support::RandomArray({18, 5}, 53, 4.0f))};
  for (const auto& x : inputs) {
    SCOPED_TRACE(testing::Message() << x.shape());
    const auto y = GatedLinearUnit(x);
    const auto expected = reference(x);
    ASSERT_EQ(y.shape(), expected.shape());
    EXPECT_LE(mx::max(mx::abs(mx::subtract(y, expected))).item<float>(), 1e-6f);
  }
  EXPECT_THROW(GatedLinearUnit(test_support::RandomArray({2, 5}, 54, 1.0f)),
               std::invalid_argument);
}

// Half precision: the float32 path on the widened values, rounded once, which is within a
// rounding or two of MLX's graphs of the same (they round the sigmoid or erf and the products):
// long rows spread over the pool and a transposed view.
TEST(Activations, HalfPrecisionIsRoundedFloat32) {
  const auto mlx_silu = [](const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); };
  const auto mlx_glu = [](const mx::array& x) {
    const auto halves = mx::split(x, 2, /*axis=*/-1);
    return mx::multiply(halves[0], mx::sigmoid(halves[1]));
  };
  const auto mlx_gelu = [](const mx::array& x) {
    const auto one = mx::array(1.0f, x.dtype());
    const auto erf = mx::erf(mx::divide(x, mx::array(1.4142135f, x.dtype())));
    return mx::multiply(mx::multiply(x, mx::add(one, erf)), mx::array(0.5f, x.dtype()));
  };
  // The size of MLX's intermediate values (1 + erf, the gate's factors): its roundings are
  // relative to these as well as to the result.
  const auto input_size = [](const mx::array& x) { return mx::abs(x); };
  const auto first_half_size = [](const mx::array& x) {
    return mx::abs(mx::split(x, 2, /*axis=*/-1)[0]);
  };
  struct Case {
    const char* name;
    mx::array (*op)(const mx::array&);
    std::function<mx::array(const mx::array&)> mlx;
    std::function<mx::array(const mx::array&)> size;
  };
  const Case cases[] = {{"silu", Silu, mlx_silu, input_size},
                        {"gelu", Gelu, mlx_gelu, input_size},
                        {"gated linear unit", GatedLinearUnit, mlx_glu, first_half_size}};
  const auto wide = test_support::RandomArray({3, 300, 2048}, 55, 4.0f);
  for (const auto type : {mx::bfloat16, mx::float16}) {
    const auto transposed = mx::transpose(test_support::RandomArray({18, 5}, 56, 4.0f));
    for (const auto& x : {mx::astype(wide, type), mx::astype(transposed, type)}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << type << " " << x.shape());
        const auto y = c.op(x);
        ASSERT_EQ(y.dtype(), type);
        const auto float32 = c.op(mx::astype(x, mx::float32));
        EXPECT_TRUE(mx::array_equal(y, mx::astype(float32, type)).item<bool>());
        const auto mlx = mx::astype(c.mlx(x), mx::float32);
        const float rounding = type == mx::bfloat16 ? 1.0f / 64 : 1.0f / 512;
        const auto scale = mx::add(mx::abs(mlx), c.size(mx::astype(x, mx::float32)));
        const auto excess =
            mx::subtract(mx::abs(mx::subtract(mx::astype(y, mx::float32), mlx)),
                         mx::add(mx::multiply(scale, mx::array(rounding)), mx::array(1e-6f)));
        EXPECT_LE(mx::max(excess).item<float>(), 0.0f);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Activations

TEST(Activations, MatchNumpyInEveryFloatType) {
  const auto& reference = Reference();
  const int count = static_cast<int>(reference["x"].size());
  struct Case {
    const char* name;
    std::function<mx::array(const mx::array&)> op;
    const char* key;
    mx::Dtype dtype;
    double tolerance;
  };
  const Case cases[] = {
      {"gelu float32", Gelu, "gelu", mx::float32, 1e-6},
      {"gelu float16", Gelu, "gelu", mx::float16, 4e-3},
      {"gelu bfloat16", Gelu, "gelu", mx::bfloat16, 3e-2},
      {"silu float32", Silu, "silu", mx::float32, 1e-6},
      {"silu float16", Silu, "silu", mx::float16, 4e-3},
      {"silu bfloat16", Silu, "silu", mx::bfloat16, 3e-2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference inputs are exact in every type but the extremes of bfloat16, so the
    // rounded input is what both sides see.
    const auto x = FromJson(reference["x"], {count}, c.dtype);
    const auto y = c.op(x);
    EXPECT_EQ(y.dtype(), c.dtype);
    EXPECT_EQ(y.shape(), x.shape());
    ExpectNear(y, reference[c.key], c.tolerance);
  }
}

TEST(Activations, KnownValuesAndShapesOfEveryRank) {
  EXPECT_EQ(Gelu(mx::array(0.0f)).item<float>(), 0.0f);
  // Exact GELU of 1 is 0.8413447; the tanh approximation would give 0.8411920.
  EXPECT_NEAR(Gelu(mx::array(1.0f)).item<float>(), 0.8413447f, 1e-6f);
  EXPECT_EQ(Silu(mx::array(0.0f)).item<float>(), 0.0f);
  EXPECT_LT(std::abs(Silu(mx::array(-100.0f)).item<float>()), 1e-30f);
  EXPECT_NEAR(Silu(mx::array(-20.0f)).item<float>(), -20.0f / (1.0f + std::exp(20.0f)), 1e-12f);

  // One compiled graph serves every shape.
  for (const mx::Shape& shape : {mx::Shape{3}, mx::Shape{2, 5}, mx::Shape{1, 7, 4}}) {
    const auto x = test_support::RandomArray(shape, 40, 2.0f);
    const auto gelu = Gelu(x);
    const auto silu = Silu(x);
    EXPECT_EQ(gelu.shape(), shape);
    EXPECT_EQ(silu.shape(), shape);
    const auto xs = FloatValues(x);
    const auto gs = FloatValues(gelu);
    const auto ss = FloatValues(silu);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      EXPECT_NEAR(gs[i], 0.5 * xs[i] * (1.0 + std::erf(xs[i] / std::sqrt(2.0))), 1e-6);
      EXPECT_NEAR(ss[i], xs[i] / (1.0 + std::exp(-xs[i])), 1e-6);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Relative shift

TEST(RelativeShift, ShiftsTheWorkedExampleExactly) {
  // Rows [a0 a1 a2] and [b0 b1 b2] become [a1 a2 0] and [b0 b1 b2].
  const auto scores = mx::array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {1, 1, 2, 3});
  const auto shifted = RelativeShift(scores);
  EXPECT_EQ(shifted.shape(), (mx::Shape{1, 1, 2, 3}));
  EXPECT_EQ(FloatValues(shifted), (std::vector<float>{2, 3, 0, 4, 5, 6}));
}

TEST(RelativeShift, MovesEachRowLeftFromTheNextRowAndAZero) {
  // Attention over T queries uses P = 2T - 1 relative positions.
  const int batch = 2, heads = 3, queries = 4, positions = 7;
  const auto scores = test_support::RandomArray({batch, heads, queries, positions}, 41, 1.0f);
  const auto in = FloatValues(scores);
  const auto out = FloatValues(RelativeShift(scores));
  for (int b = 0; b < batch; ++b) {
    for (int h = 0; h < heads; ++h) {
      const int base = (b * heads + h) * queries * positions;
      for (int t = 0; t < queries; ++t) {
        const int offset = queries - 1 - t;  // places row t moves left
        for (int p = 0; p < positions; ++p) {
          const int source = p + offset;
          float expected = 0.0f;
          if (source < positions) {
            expected = in[base + t * positions + source];
          } else if (source > positions) {
            expected = in[base + (t + 1) * positions + source - positions - 1];
          }
          EXPECT_EQ(out[base + t * positions + p], expected) << b << h << t << p;
        }
      }
    }
  }
}

TEST(RelativeShift, KeepsHalfPrecisionAndRefusesMissingAxes) {
  for (mx::Dtype dtype : {mx::float16, mx::bfloat16}) {
    const auto scores =
        mx::astype(mx::array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {1, 1, 2, 3}), dtype);
    const auto shifted = RelativeShift(scores);
    EXPECT_EQ(shifted.dtype(), dtype);
    EXPECT_EQ(FloatValues(shifted), (std::vector<float>{2, 3, 0, 4, 5, 6}));
  }
  EXPECT_THROW(RelativeShift(mx::zeros({2, 3, 4})), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// LSTM step

TEST(LstmStep, MatchesNumpyWithGatesInInputForgetCellOutputOrder) {
  const auto& lstm = Reference()["lstm"];
  const int batch = lstm["batch"], hidden = lstm["hidden"];
  const auto w_hh = FromJson(lstm["w_hh"], {4 * hidden, hidden});
  const auto first = LstmStep(FromJson(lstm["x1"], {batch, 4 * hidden}), std::nullopt, w_hh);
  EXPECT_EQ(first.h.shape(), (mx::Shape{batch, hidden}));
  ExpectNear(first.h, lstm["h1"], 1e-6);
  ExpectNear(first.c, lstm["c1"], 1e-6);
  const auto second = LstmStep(FromJson(lstm["x2"], {batch, 4 * hidden}), first, w_hh);
  ExpectNear(second.h, lstm["h2"], 1e-6);
  ExpectNear(second.c, lstm["c2"], 1e-6);
}

TEST(LstmStep, FirstStepEqualsAZeroState) {
  const auto x_proj = test_support::RandomArray({3, 1, 16}, 42, 1.0f);
  const auto w_hh = test_support::RandomArray({16, 4}, 43, 1.0f);
  const auto without = LstmStep(x_proj, std::nullopt, w_hh);
  const auto zero = LstmStep(x_proj, LstmCell{mx::zeros({3, 1, 4}), mx::zeros({3, 1, 4})}, w_hh);
  EXPECT_TRUE(mx::allclose(without.h, zero.h, 0.0, 1e-7).item<bool>());
  EXPECT_TRUE(mx::allclose(without.c, zero.c, 0.0, 1e-7).item<bool>());
}

TEST(LstmStep, KeepsHalfPrecision) {
  for (mx::Dtype dtype : {mx::float16, mx::bfloat16}) {
    const auto x_proj = test_support::RandomArray({2, 8}, 44, 1.0f, dtype);
    const auto w_hh = test_support::RandomArray({8, 2}, 45, 1.0f, dtype);
    const auto first = LstmStep(x_proj, std::nullopt, w_hh);
    const auto second = LstmStep(x_proj, first, w_hh);
    EXPECT_EQ(second.h.dtype(), dtype);
    EXPECT_EQ(second.c.dtype(), dtype);
    EXPECT_EQ(second.h.shape(), (mx::Shape{2, 2}));
  }
}

}  // namespace
}  // namespace qwen3_asr
