#pragma once

namespace qwen3_asr {

// Layer or RMS normalization of the rows of a float32 matrix, as MLX computes them: layer
// normalization y = (x - mean) / sqrt(variance + eps) (variance about the mean), RMS
// normalization y = x / sqrt(mean(x^2) + eps); then times weight and plus bias where given.
struct Normalization {
  bool center = true;  // layer normalization; false: RMS normalization
  long rows = 0;
  int width = 0;
  float eps = 0.0f;
  const float* x = nullptr;       // [rows, width], row-major
  const float* weight = nullptr;  // [width] or null
  const float* bias = nullptr;    // [width] or null
  float* out = nullptr;           // [rows, width], row-major
};

// Rows in blocks over the process's thread pool, each row with the widest vector kernels the
// processor allows.
void NormalizeRows(const Normalization& problem);

// out[r] = softmax(x[r]) for every row r of a float32 matrix [rows, width] (row-major; out may
// be x): exp(x - max) with MLX's exponential, times one over the row's sum. Rows in blocks over
// the process's thread pool.
void SoftmaxRows(const float* x, float* out, long rows, int width);

}  // namespace qwen3_asr
