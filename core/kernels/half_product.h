#pragma once

#include <cstdint>

#include "core/kernels/weight_product.h"

namespace qwen3_asr {

// A matrix read through its strides (in elements; a zero stride repeats a row or a column), in
// float32, bfloat16 or float16.
struct MatrixView {
  const void* data = nullptr;
  ElementType type = ElementType::kFloat32;
  std::int64_t row_stride = 0;
  std::int64_t column_stride = 0;
};

// out [m, n] (row-major, contiguous, of out_type) = alpha * a [m, k] b [k, n] + beta * c [m, n]
// (c absent: beta ignored), in float32 arithmetic on the widened values, rounded once to
// out_type (to nearest, ties to even, as MLX converts). A b that is the transpose of a
// contiguous [n, k] matrix (a weight) goes to the weight products: up to four rows of a read it
// once per row in its stored type, more widen it a block of rows at a time; any other b is
// widened whole first. The products run on OpenBLAS over the process's thread pool.
struct MatrixProduct {
  int m = 0;
  int n = 0;
  int k = 0;
  MatrixView a;
  MatrixView b;
  bool has_c = false;
  MatrixView c;
  float alpha = 1.0f;
  float beta = 0.0f;
  ElementType out_type = ElementType::kFloat32;
  void* out = nullptr;
};
void MultiplyMatrices(const MatrixProduct& product);

// rows x columns of a view into float32 out, row-major with leading dimension `columns`,
// spread over the pool when large.
void WidenMatrix(const MatrixView& view, int rows, int columns, float* out);

// out[i] = in[i] rounded to `type` (to nearest, ties to even; NaN stays NaN), for i < count,
// spread over the pool when large.
void NarrowValues(const float* in, ElementType type, void* out, std::int64_t count);

}  // namespace qwen3_asr
