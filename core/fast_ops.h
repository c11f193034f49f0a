#pragma once

#include <optional>
#include <string>
#include <utility>

#include <mlx/mlx.h>

namespace qwen3_asr {

// bfloat16 or float16: the types the fast paths widen to float32 and round back once.
inline bool IsHalf(mlx::core::Dtype type) {
  return type == mlx::core::bfloat16 || type == mlx::core::float16;
}

// mx::fast::scaled_dot_product_attention with the same arguments and result (within float
// rounding), computed by the attention kernel (core/kernels/attention.h) when it applies:
// queries, keys and values [B, H, L, D] of one type (key/value heads dividing the query heads),
// masks "", "causal", or a bool mask array or one of the queries' type that broadcasts to
// [B, H, L_q, L_k] (modes "array" and "", as MLX takes it), and no sinks. Anything else goes to
// MLX's own operation. MLX runs the latter on this CPU as separate scalar passes (scores, mask,
// softmax, product), which take most of an encoder's time over a minute of audio. Bfloat16 and
// float16 arrays are widened, attended in float32 and the result rounded once to their type:
// within half-precision rounding of MLX's result, which rounds the scores and the weights too.
mlx::core::array ScaledDotProductAttention(const mlx::core::array& queries,
                                           const mlx::core::array& keys,
                                           const mlx::core::array& values, float scale,
                                           const std::string& mask_mode = "",
                                           const std::optional<mlx::core::array>& mask = {});

// Whether ScaledDotProductAttention takes these arguments to the attention kernel.
bool IsFastAttention(const mlx::core::array& queries, const mlx::core::array& keys,
                     const mlx::core::array& values, const std::string& mask_mode,
                     const std::optional<mlx::core::array>& mask);

// softmax(scale (q k^T + R)) v with the relative-position term of Transformer-XL attention,
// R[i, j] = position_queries[i] . positions[L_q - 1 - i + j]: when the queries are the last L_q
// of the keys, row r of the positions encodes the distance L_k - 1 - r of a query from a key.
// Queries and position queries [B, H, L_q, D], keys [B, H_kv, L_k, D], values [B, H_kv, L_k, D_v],
// positions [1 or B, 1 or H, P, D] with P at least L_q + L_k - 1 (std::invalid_argument
// otherwise) -> [B, H, L_q, D_v]. Arrays of one type that ScaledDotProductAttention takes to the
// attention kernel go there too, which forms R a block of queries at a time, so memory grows
// with L_k rather than with L_q x P (half precision widened, the result rounded once); anything
// else goes to MLX's composition of the same (R shifted into place whole, as an additive mask).
mlx::core::array RelativeScaledDotProductAttention(const mlx::core::array& queries,
                                                   const mlx::core::array& position_queries,
                                                   const mlx::core::array& keys,
                                                   const mlx::core::array& values,
                                                   const mlx::core::array& positions, float scale);

// mx::matmul and mx::addmm (c + alpha * a b, c broadcast to the product; beta scales c) with
// the same arguments and result within float rounding. Bfloat16 or float16 a and b (and c) of
// one type, at least 2-D, go to OpenBLAS over the thread pool: widened to float32, multiplied
// and rounded once to their type, which is how MLX's own half-precision product sums too (in
// float32), but as one scalar loop. Batch axes broadcast as in MLX; views are read in place.
// Anything else (float32 included, which MLX already sends to OpenBLAS) goes to MLX's operation.
mlx::core::array Matmul(const mlx::core::array& a, const mlx::core::array& b);
mlx::core::array Addmm(const mlx::core::array& c, const mlx::core::array& a,
                       const mlx::core::array& b, float alpha = 1.0f, float beta = 1.0f);

// Whether Matmul takes these arguments to the half-precision product.
bool IsFastMatmul(const mlx::core::array& a, const mlx::core::array& b);

// mx::conv1d with the same arguments and result (within float rounding); a depthwise
// convolution (float32 input [N, L, C] and weight [C, K, 1], groups = C) goes to the depthwise
// kernel (core/kernels/convolution.h), a half-precision one of kernel 1 (no stride, padding or
// groups) to Matmul, anything else to MLX's operation, which runs a grouped convolution here as
// one small product per channel and half precision as scalar loops.
mlx::core::array Conv1d(const mlx::core::array& x, const mlx::core::array& weight, int stride = 1,
                        int padding = 0, int dilation = 1, int groups = 1);

// Whether Conv1d takes these arguments to the depthwise kernel or to Matmul.
bool IsFastConv1d(const mlx::core::array& x, const mlx::core::array& weight, int stride,
                  int padding, int dilation, int groups);

// mx::conv2d with the same arguments and result (within float rounding): float32, bfloat16 or
// float16 input [N, H, W, C] and weight of the same type, ordinary (groups 1) or depthwise
// (groups = C, weight [C, KH, KW, 1]), go to the 2-D convolution kernel
// (core/kernels/convolution.h) on the thread pool; half precision widened, convolved in float32
// and rounded once. Anything else (other grouped convolutions, kernels larger than the padded
// input) goes to MLX's operation, which runs grouped and half-precision convolutions here as
// scalar loops and ordinary float32 ones as one gathering pass and a product.
mlx::core::array Conv2d(const mlx::core::array& x, const mlx::core::array& weight,
                        std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
                        std::pair<int, int> dilation = {1, 1}, int groups = 1);

// Whether Conv2d takes these arguments to the convolution kernel.
bool IsFastConv2d(const mlx::core::array& x, const mlx::core::array& weight,
                  std::pair<int, int> stride, std::pair<int, int> padding,
                  std::pair<int, int> dilation, int groups);

// mx::softmax over one axis with the same arguments and result (within float rounding): a
// float32 x over its last axis goes to the vector kernels in one pass over each row, rows spread
// over the thread pool (MLX's exponential, so `precise`, which only matters for half precision,
// changes nothing); anything else to MLX's operation, which runs here as scalar code.
mlx::core::array Softmax(const mlx::core::array& x, int axis, bool precise = false);

// Whether Softmax takes these arguments to the vector kernels.
bool IsFastSoftmax(const mlx::core::array& x, int axis);

// mx::fast::layer_norm and mx::fast::rms_norm with the same arguments and result (within float
// rounding): a float32, bfloat16 or float16 x with weight and bias of its type and its last
// axis's width (either may be absent) goes to the row kernels (core/kernels/normalization.h) in
// one pass, half precision widened and the result rounded once (MLX rounds the normalized value
// and then its product with the weight); anything else to MLX's operation, which runs here as
// five or six separate passes.
mlx::core::array LayerNorm(const mlx::core::array& x, const std::optional<mlx::core::array>& weight,
                           const std::optional<mlx::core::array>& bias, float eps);
mlx::core::array RmsNorm(const mlx::core::array& x, const std::optional<mlx::core::array>& weight,
                         float eps);

// Whether LayerNorm (or RmsNorm, without a bias) takes these arguments to the row kernels.
bool IsFastNorm(const mlx::core::array& x, const std::optional<mlx::core::array>& weight,
                const std::optional<mlx::core::array>& bias);

}  // namespace qwen3_asr
