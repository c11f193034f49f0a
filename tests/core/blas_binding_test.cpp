#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

namespace {

// MLX's float matmul calls cblas_sgemm; the programs must bind it to the serial OpenBLAS rather
// than the reference BLAS that the wheel bundles or the threaded OpenBLAS.
TEST(ArrayRuntime, BindsMatmulToOpenBlas) {
  void* symbol = dlsym(RTLD_DEFAULT, "cblas_sgemm");
  ASSERT_NE(symbol, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(symbol, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("openblas-serial/"), std::string::npos) << info.dli_fname;

  namespace mx = mlx::core;
  const auto product = mx::matmul(mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2}),
                                  mx::array({5.0f, 6.0f, 7.0f, 8.0f}, {2, 2}));
  EXPECT_TRUE(mx::array_equal(product, mx::array({19.0f, 22.0f, 43.0f, 50.0f}, {2, 2})).item<bool>());
}

}  // namespace
