#pragma once

#include <optional>
#include <string>

#include <mlx/mlx.h>

namespace qwen3_asr {

// x [..., in] float32 times the transposed weight [out, in]: [..., out], float32, the product
// MLX's matmul gives for the weight widened to float32. The weight may stay float32, bfloat16 or
// float16: one row (a decoding step) reads it once in its stored type on every core; more rows
// widen it a block at a time for OpenBLAS. Both arrays are read in place when contiguous.
mlx::core::array WeightProduct(const mlx::core::array& x, const mlx::core::array& weight);

// Whether WeightProduct applies: float32 x whose last axis is the weight's width, and a 2-D
// float32, bfloat16 or float16 weight.
bool IsWeightProduct(const mlx::core::array& x, const mlx::core::array& weight);

// x [..., in] float32 times the transposed 4-bit affine weight (MLX's quantize layout: codes
// [out, in / 8] uint32, scales and biases [out, in / group_size] in float32, bfloat16
// or float16): [..., out], float32, what mx::quantized_matmul gives with transpose.
mlx::core::array QuantizedWeightProduct(const mlx::core::array& x, const mlx::core::array& codes,
                                        const mlx::core::array& scales,
                                        const std::optional<mlx::core::array>& biases,
                                        int group_size);

// Whether QuantizedWeightProduct applies: float32 x, 4 bits in the "affine" mode, a group size
// of 32, 64 or 128, and codes, scales and biases (present) of matching shapes.
bool IsQuantizedWeightProduct(const mlx::core::array& x, const mlx::core::array& codes,
                              const mlx::core::array& scales,
                              const std::optional<mlx::core::array>& biases, int group_size,
                              int bits, const std::string& mode);

// The one-row case of WeightProduct, kept for callers that hold a float32 weight.
mlx::core::array RowProduct(const mlx::core::array& x, const mlx::core::array& weight);
bool IsRowProduct(const mlx::core::array& x, const mlx::core::array& weight);

}  // namespace qwen3_asr
