#pragma once

// Row-wise float32 arithmetic behind the attention and activation kernels, with AVX-512, AVX2
// and plain versions chosen once from the processor's feature bits (ProductKernelLevel()).
// The exponential is the one MLX's CPU kernels use (Cephes's polynomial for 2^f after a split
// into integer and fraction, exp(x) = 0 below -88 and infinity above 88), computed 16 or 8
// values at a time.

namespace qwen3_asr {

struct VectorMath {
  // The largest of row[0, n); -infinity for n = 0. NaN values are skipped.
  float (*max)(const float* row, int n);
  // row[i] = exp(row[i] - shift) for i < n; returns the sum of the new values.
  float (*exp_shifted_sum)(float* row, int n, float shift);
  // row[i] *= factor for i < n.
  void (*scale)(float* row, int n, float factor);
  // out[i] = in[i] * (1 + erf(in[i] / sqrt(2))) / 2 for i < n: exact GELU.
  void (*gelu)(const float* in, float* out, long n);
  // out[i] = in[i] * sigmoid(in[i]) for i < n, with MLX's sigmoid.
  void (*silu)(const float* in, float* out, long n);
  // out[i] = a[i] * sigmoid(b[i]) for i < n (a gated linear unit), with MLX's sigmoid.
  void (*gate)(const float* a, const float* b, float* out, int n);
  // acc[i] += a[i] * b[i] for i < n, one rounding each (fused).
  void (*multiply_add)(const float* a, const float* b, float* acc, int n);
};

// The kernels of the widest instruction set this processor allows.
const VectorMath& HostVectorMath();

// The kernels of each level this processor can run, for tests: the plain ones, then AVX2 and
// AVX-512 where available.
const VectorMath& GenericVectorMath();
const VectorMath* Avx2VectorMath();    // null without AVX2 and FMA
const VectorMath* Avx512VectorMath();  // null without AVX-512

}  // namespace qwen3_asr
