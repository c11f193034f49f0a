#pragma once

#include <mlx/mlx.h>

namespace qwen3_asr {

// x [..., in] with a single row (every leading axis 1) times the transposed float32 weight
// [out, in]: [..., out], float32. One BLAS matrix-vector product, which on this CPU is two to
// ten times faster than the general matrix product MLX runs for one row; a decoding step is
// made of such products. Both arrays must be float32; the weight is read in place.
mlx::core::array RowProduct(const mlx::core::array& x, const mlx::core::array& weight);

// Whether RowProduct applies: float32 x holding one row of the weight's width, and a 2-D
// float32 weight.
bool IsRowProduct(const mlx::core::array& x, const mlx::core::array& weight);

}  // namespace qwen3_asr
