#pragma once

#include <cstdint>

namespace qwen3_asr {

// How the values of a weight or of its quantization scales are stored.
enum class ElementType { kFloat32, kBfloat16, kFloat16 };

// A row-major weight [rows, columns] in its stored type.
struct DenseWeight {
  const void* data = nullptr;
  ElementType type = ElementType::kFloat32;
  int rows = 0;
  int columns = 0;
};

// A weight [rows, columns] in MLX's 4-bit affine layout: codes [rows, columns / 8], eight values
// to a 32-bit word from the lowest bits up; scales and biases [rows, columns / group_size]
// (biases may be null: zero); value = scale * code + bias. columns is a multiple of group_size,
// itself a multiple of 32.
struct AffineWeight {
  const std::uint32_t* codes = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  ElementType scale_type = ElementType::kFloat32;
  int rows = 0;
  int columns = 0;
  int group_size = 0;
};

// y [m, rows] = x [m, columns] times the weight transposed, in float32 arithmetic on the
// widened (or dequantized) weight, spread over the process's thread pool. One row (a decoding
// step) reads the weight once in its stored type with the widest kernels the processor allows;
// more rows widen the weight a block of rows at a time for OpenBLAS.
void MultiplyByWeight(const float* x, int m, const DenseWeight& weight, float* y);
void MultiplyByWeight(const float* x, int m, const AffineWeight& weight, float* y);

// Whether the 4-bit kernels take this group size (32, 64 or 128 are what MLX writes).
bool IsAffineGroupSize(int group_size);

}  // namespace qwen3_asr
