/*
 * Checks that PrepareArrayRuntime, called from several threads and then again, makes graphs built
 * with mx::compile run as ordinary operations and write nothing to the temporary folder. A
 * shapeless compiled exact GELU is run on float32 and bfloat16 inputs of several shapes. Each
 * result is checked for its primitive's name, dtype and shape, and against a double-precision
 * GELU.
 */
#include "core/mlx_runtime.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include "tests/support/temp_dir.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;

std::vector<mx::array> GeluGraph(const std::vector<mx::array>& inputs) {
  const auto& x = inputs[0];
  // Every constant is built in the input's dtype, so a bfloat16 input is not promoted and the
  // test's dtype check holds; 1.4142135 is the square root of 2.
  auto t = mx::erf(mx::divide(x, mx::array(1.4142135f, x.dtype())));
  return {mx::divide(mx::multiply(x, mx::add(mx::array(1.0f, x.dtype()), t)),
                     mx::array(2.0f, x.dtype()))};
}

// Worked values: ExactGelu(1) = 0.5 * (1 + erf(0.7071)) ≈ 0.8413, and ExactGelu(-1) ≈ -0.1587.
double ExactGelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

TEST(PrepareArrayRuntime, CompiledGraphsRunAsPlainOpsAndNothingIsGenerated) {
  // MLX would write generated code under TMPDIR; point it at an empty folder to see that it
  // stays empty.
  test_support::TempDir tmp;
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved != nullptr ? saved : "";
  // Set before any PrepareArrayRuntime call, so anything written during preparation or compilation
  // would land in the empty folder.
  setenv("TMPDIR", tmp.path().c_str(), /*overwrite=*/1);

  std::vector<std::thread> callers;
  // Four racing first calls plus a later one: preparation must tolerate concurrent and repeated
  // calls.
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { PrepareArrayRuntime(); });
  for (auto& caller : callers) caller.join();
  PrepareArrayRuntime();

  // Shapeless, so the one compiled function serves the vector, matrix and rank-3 cases without
  // retracing per shape.
  const auto gelu = mx::compile(GeluGraph, /*shapeless=*/true);
  struct Case {
    const char* name;
    std::vector<float> values;
    mx::Shape shape;
    mx::Dtype dtype;
    double tolerance;
  };
  const Case cases[] = {
      {"float32 vector", {0.0f, 1.0f, -1.0f, 3.5f}, {4}, mx::float32, 1e-6},
      {"float32 matrix", {-2.0f, -0.5f, 0.25f, 2.0f, 0.0f, 1.0f}, {2, 3}, mx::float32, 1e-6},
      {"bfloat16", {1.0f, -3.0f}, {1, 1, 2}, mx::bfloat16, 2e-2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = mx::astype(mx::array(c.values.data(), c.shape), c.dtype);
    auto y = gelu({x})[0];
    ASSERT_TRUE(y.has_primitive());
    // A primitive whose name starts with Compiled would mean the fused compiled path ran instead
    // of plain ops.
    EXPECT_FALSE(std::string(y.primitive().name()).starts_with("Compiled")) << y.primitive().name();
    EXPECT_EQ(y.dtype(), c.dtype);
    EXPECT_EQ(y.shape(), c.shape);
    const auto y32 = mx::astype(y, mx::float32);
    mx::eval(y32);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_NEAR(y32.data<float>()[i], ExactGelu(c.values[i]), c.tolerance) << c.values[i];
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  // Restores TMPDIR, or removes it if it was unset, so later tests in the process see the original
  // environment.
  if (saved != nullptr) {
    setenv("TMPDIR", saved_tmpdir.c_str(), /*overwrite=*/1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace qwen3_asr
