#include "core/kernels/blas.h"

#include <cpuid.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "core/kernels/cpu_features.h"

extern "C" void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha,
                            const float* a, int lda, const float* b, int ldb, float beta, float* c,
                            int ldc);

namespace {

namespace mx = mlx::core;
using qwen3_asr::KernelLevel;

// The level the processor's own CPUID and XGETBV bits allow, read here without the library.
KernelLevel LevelFromCpuid() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return KernelLevel::kGeneric;
  const bool fma = c & (1u << 12), osxsave = c & (1u << 27), avx = c & (1u << 28),
             f16c = c & (1u << 29);
  if (!osxsave || !avx) return KernelLevel::kGeneric;
  std::uint32_t xcr0_low = 0, xcr0_high = 0;
  asm volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x6) != 0x6) return KernelLevel::kGeneric;  // SSE and AVX state saved
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return KernelLevel::kGeneric;
  const bool avx2 = b & (1u << 5);
  if (!(avx2 && fma && f16c)) return KernelLevel::kGeneric;
  const bool avx512 = (b & (1u << 16)) && (b & (1u << 17)) && (b & (1u << 30)) && (b & (1u << 31));
  const bool avx512_state = (xcr0_low & 0xe0) == 0xe0;  // opmask and upper ZMM state saved
  return avx512 && avx512_state ? KernelLevel::kAvx512 : KernelLevel::kAvx2;
}

TEST(Kernels, ChosenFromTheProcessorsFeatureBits) {
  const KernelLevel expected = LevelFromCpuid();
  EXPECT_EQ(qwen3_asr::ProductKernelLevel(), expected);
  // OpenBLAS runs the kernels of that level whatever it makes of the processor's model.
  const std::string core = qwen3_asr::BlasCoreName();
  switch (expected) {
    case KernelLevel::kAvx512:
      EXPECT_EQ(core, "SkylakeX");
      break;
    case KernelLevel::kAvx2:
      EXPECT_EQ(core, "Haswell");
      break;
    case KernelLevel::kGeneric:
      EXPECT_FALSE(core.empty());
      break;
  }
}

// MLX's float matmul calls cblas_sgemm; the programs bind it to our kernels library, ahead of
// the reference BLAS that the wheel bundles and of Debian's OpenBLAS.
TEST(Kernels, BindsMatmulToTheKernelsLibrary) {
  void* symbol = dlsym(RTLD_DEFAULT, "cblas_sgemm");
  ASSERT_NE(symbol, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(symbol, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libarray_kernels.so"), std::string::npos)
      << info.dli_fname;

  const auto product = mx::matmul(mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2}),
                                  mx::array({5.0f, 6.0f, 7.0f, 8.0f}, {2, 2}));
  EXPECT_TRUE(mx::array_equal(product, mx::array({19.0f, 22.0f, 43.0f, 50.0f}, {2, 2})).item<bool>());
}

std::vector<float> Random(std::size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (auto& v : values) v = uniform(rng);
  return values;
}

// Every layout CBLAS allows, on shapes from tiny (one thread) to large enough to be split into
// blocks of rows or of columns, with odd sizes and leading dimensions wider than the matrices;
// checked against a double-precision sum and a C that held values before (beta).
TEST(Kernels, SgemmMatchesADirectSumInEveryLayout) {
  struct Shape {
    int m, n, k;
  };
  std::mt19937 rng(7);
  for (const Shape s : {Shape{1, 1, 1}, Shape{3, 5, 7}, Shape{517, 33, 129}, Shape{37, 771, 95},
                        Shape{300, 301, 257}}) {
    for (const int order : {101, 102}) {
      for (const bool ta : {false, true}) {
        for (const bool tb : {false, true}) {
          SCOPED_TRACE(testing::Message() << s.m << "x" << s.n << "x" << s.k << " order " << order
                                          << " ta " << ta << " tb " << tb);
          const bool row_major = order == 101;
          // Matrix shapes: A is [m, k] or, transposed, [k, m]; B is [k, n] or [n, k]. The
          // leading dimension runs along a row (row-major) or a column (column-major).
          const int a_rows = ta ? s.k : s.m, a_cols = ta ? s.m : s.k;
          const int b_rows = tb ? s.n : s.k, b_cols = tb ? s.k : s.n;
          const int lda = (row_major ? a_cols : a_rows) + 3;
          const int ldb = (row_major ? b_cols : b_rows) + 1;
          const int ldc = (row_major ? s.n : s.m) + 2;
          const std::size_t a_lines = row_major ? a_rows : a_cols;
          const std::size_t b_lines = row_major ? b_rows : b_cols;
          const std::size_t c_lines = row_major ? s.m : s.n;
          const auto a = Random(a_lines * lda, rng);
          const auto b = Random(b_lines * ldb, rng);
          auto c = Random(c_lines * ldc, rng);
          const auto c_before = c;
          // Element (i, p) of op(A), (p, j) of op(B), (i, j) of C in the order's layout.
          auto at = [&](const std::vector<float>& x, int ld, int i, int j) {
            return row_major ? x[static_cast<std::size_t>(i) * ld + j]
                             : x[static_cast<std::size_t>(j) * ld + i];
          };
          auto index_c = [&](int i, int j) {
            return row_major ? static_cast<std::size_t>(i) * ldc + j
                             : static_cast<std::size_t>(j) * ldc + i;
          };
          cblas_sgemm(order, ta ? 112 : 111, tb ? 112 : 111, s.m, s.n, s.k, 0.5f, a.data(), lda,
                      b.data(), ldb, 2.0f, c.data(), ldc);
          double worst = 0;
          for (int i = 0; i < s.m; ++i) {
            for (int j = 0; j < s.n; ++j) {
              double sum = 0;
              for (int p = 0; p < s.k; ++p) {
                sum += static_cast<double>(ta ? at(a, lda, p, i) : at(a, lda, i, p)) *
                       (tb ? at(b, ldb, j, p) : at(b, ldb, p, j));
              }
              const double expected = 0.5 * sum + 2.0 * c_before[index_c(i, j)];
              worst = std::max(worst, std::abs(expected - c[index_c(i, j)]));
            }
          }
          EXPECT_LT(worst, 1e-4 * std::sqrt(static_cast<double>(s.k)) + 1e-5);
        }
      }
    }
  }
}

}  // namespace
