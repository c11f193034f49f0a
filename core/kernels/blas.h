#pragma once

#include <cstdint>
#include <string>

namespace qwen3_asr {

// Row-major float32 product C [m, n] = alpha * op(A) op(B) + beta * C, where op(A) is [m, k]
// (A itself, or A stored [k, m] when trans_a) and op(B) is [k, n] (B, or B stored [n, k]).
struct SgemmArguments {
  bool trans_a = false;
  bool trans_b = false;
  int m = 0;
  int n = 0;
  int k = 0;
  float alpha = 1.0f;
  const float* a = nullptr;
  int lda = 0;
  const float* b = nullptr;
  int ldb = 0;
  float beta = 0.0f;
  float* c = nullptr;
  int ldc = 0;
};

// On the calling thread alone.
void SerialSgemm(const SgemmArguments& product);

// Split into blocks of C over the process's thread pool when large enough to gain from it.
// MLX's own float32 products (matmul, addmm, convolutions) come here: this library defines the
// CBLAS entry point they call.
void ParallelSgemm(const SgemmArguments& product);

// Running totals over the process, for benchmarks: multiply-adds of every product that reaches
// this library (MLX's float32 products and the weight products), and bytes of weight read by
// one-row weight products.
struct ProductTotals {
  std::int64_t multiply_adds = 0;
  std::int64_t row_weight_bytes = 0;
};
ProductTotals ReadProductTotals();
void CountProduct(std::int64_t multiply_adds, std::int64_t row_weight_bytes);

// The core type whose kernels OpenBLAS runs, as OpenBLAS names it ("SkylakeX", "Haswell").
std::string BlasCoreName();

}  // namespace qwen3_asr
