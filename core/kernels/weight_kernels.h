#pragma once

// The per-instruction-set row kernels behind MultiplyByWeight (weight_product.cpp); internal to
// array_kernels.

#include <cstdint>

#include "core/kernels/weight_product.h"

namespace qwen3_asr::kernels {

// y[r] = weight row r times x, for r in [begin, end).
using DenseRows = void (*)(const float* x, const DenseWeight& weight, int begin, int end,
                           float* y);
// y[r] = dequantized weight row r times x, for r in [begin, end). `arranged` is x with every 32
// values reordered as the 16 of even index, then the 16 of odd index (the order in which a
// block's 16 bytes hold them, low nibbles first); `group_sums` the sums of x over each group.
using AffineRows = void (*)(const float* arranged, const float* group_sums,
                            const AffineWeight& weight, int begin, int end, float* y);

// Weight rows [begin, end) widened (dequantized) to float32 into out [end - begin, columns].
using WidenRows = void (*)(const DenseWeight& weight, int begin, int end, float* out);
using DequantizeRows = void (*)(const AffineWeight& weight, int begin, int end, float* out);

struct RowKernels {
  DenseRows dense[3];             // by ElementType
  AffineRows affine[3];           // by the scales' ElementType
  WidenRows widen[3];             // by ElementType
  DequantizeRows dequantize[3];   // by the scales' ElementType
};

extern const RowKernels kGenericKernels;
extern const RowKernels kAvx2Kernels;
extern const RowKernels kAvx512Kernels;

inline float BfloatToFloat(std::uint16_t bits) {
  const std::uint32_t word = static_cast<std::uint32_t>(bits) << 16;
  float value;
  __builtin_memcpy(&value, &word, sizeof(value));
  return value;
}

// IEEE half to float, exactly (subnormals, infinities and NaN included).
inline float HalfToFloat(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000) << 16;
  std::uint32_t exponent = (bits >> 10) & 0x1f;
  std::uint32_t mantissa = bits & 0x3ff;
  std::uint32_t word;
  if (exponent == 0x1f) {
    word = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    word = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    word = sign;
  } else {
    // A subnormal half is a normal float: shift the mantissa up to its leading one.
    exponent = 113;
    while (!(mantissa & 0x400)) {
      mantissa <<= 1;
      --exponent;
    }
    word = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
  }
  float value;
  __builtin_memcpy(&value, &word, sizeof(value));
  return value;
}

inline float ElementAt(const void* data, ElementType type, std::int64_t index) {
  switch (type) {
    case ElementType::kFloat32:
      return static_cast<const float*>(data)[index];
    case ElementType::kBfloat16:
      return BfloatToFloat(static_cast<const std::uint16_t*>(data)[index]);
    case ElementType::kFloat16:
      return HalfToFloat(static_cast<const std::uint16_t*>(data)[index]);
  }
  return 0.0f;
}

inline std::int64_t ElementBytes(ElementType type) { return type == ElementType::kFloat32 ? 4 : 2; }

}  // namespace qwen3_asr::kernels
