/*
 * Tests the Silu and Relu activations in three ways. A Python reference script prints inputs "x"
 * and expected outputs per activation as JSON, and each activation is checked against it in
 * float32 and bfloat16. Both must return their input's dtype, integer and half types included.
 * Scalar through rank-3 inputs are checked element by element against the formulas computed in
 * double.
 */
#include "app_port/activations.h"

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"
#include "tests/support/python.h"

namespace app_port {
namespace {

namespace mx = mlx::core;
using test_support::FloatValues;

TEST(Activations, MatchNumpyInFloat32AndBfloat16) {
  const auto reference =
      nlohmann::json::parse(test_support::RunPython("tests/core/layers_reference.py"));
  // The inputs are read as float32 and each case casts them to its own dtype, so a bfloat16 case
  // works on rounded copies of the values the reference used.
  const auto x_values = reference["x"].get<std::vector<float>>();
  const int count = static_cast<int>(x_values.size());
  struct Case {
    const char* name;
    std::function<mx::array(const mx::array&)> op;
    const char* key;
    mx::Dtype dtype;
    double tolerance;  // relative, at least absolute; covers the rounding of x to the type
  };
  // The bfloat16 tolerances are thousands of times the float32 ones because both the rounded input
  // and the rounded output differ from the float64 reference by up to a few bfloat16 steps.
  const Case cases[] = {
      {"silu float32", Silu, "silu", mx::float32, 1e-6},
      {"silu bfloat16", Silu, "silu", mx::bfloat16, 8e-3},
      {"relu float32", Relu, "relu", mx::float32, 1e-7},
      {"relu bfloat16", Relu, "relu", mx::bfloat16, 4e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = mx::astype(mx::array(x_values.begin(), {count}, mx::float32), c.dtype);
    const auto y = c.op(x);
    EXPECT_EQ(y.dtype(), c.dtype);
    EXPECT_EQ(y.shape(), x.shape());
    const auto values = FloatValues(y);
    const auto expected = reference[c.key].get<std::vector<double>>();
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The bound is relative above magnitude 1 and absolute below it: for bfloat16 silu an
      // expected 10.0 allows 0.08, an expected 0.2 allows 8e-3.
      EXPECT_NEAR(values[i], expected[i], c.tolerance * std::max(1.0, std::abs(expected[i])))
          << "x = " << x_values[i];
    }
  }
}

TEST(Activations, KeepTheTypeOfTheirInput) {
  // The int32 input includes a very negative value; Relu must map it to 0 and keep the result
  // int32 rather than promoting it.
  const auto ints = Relu(mx::array({-3, 0, 5, -2147483647}, mx::int32));
  EXPECT_EQ(ints.dtype(), mx::int32);
  // MLX arrays are lazy, so the result is evaluated before its buffer is read through data<int>().
  mx::eval(ints);
  EXPECT_EQ(std::vector<int>(ints.data<int>(), ints.data<int>() + 4),
            (std::vector<int>{0, 0, 5, 0}));
  const auto halves = Silu(mx::array({-1.0f, 2.0f}, mx::bfloat16));
  EXPECT_EQ(halves.dtype(), mx::bfloat16);
  EXPECT_EQ(Relu(mx::array({-1.0f, 2.0f}, mx::float16)).dtype(), mx::float16);
}

TEST(Activations, OneGraphServesEveryShape) {
  // Shape{} is a scalar; the same two functions must serve every rank without any per-shape setup.
  for (const mx::Shape& shape : {mx::Shape{}, mx::Shape{3}, mx::Shape{2, 5}, mx::Shape{1, 7, 4}}) {
    SCOPED_TRACE(shape.size());
    const auto x = test_support::RandomArray(shape, 12, 3.0f);
    const auto silu = Silu(x);
    const auto relu = Relu(x);
    EXPECT_EQ(silu.shape(), shape);
    EXPECT_EQ(relu.shape(), shape);
    const auto xs = FloatValues(x);
    const auto ss = FloatValues(silu);
    const auto rs = FloatValues(relu);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // Silu is checked against x / (1 + exp(-x)) evaluated in double, to an absolute 1e-6.
      EXPECT_NEAR(ss[i], xs[i] / (1.0 + std::exp(-static_cast<double>(xs[i]))), 1e-6);
      // Relu must be exact: the input itself when positive, otherwise 0.
      EXPECT_EQ(rs[i], xs[i] > 0.0f ? xs[i] : 0.0f);
    }
  }
}

}  // namespace
}  // namespace app_port
