#pragma once

#include <optional>
#include <string>

#include <mlx/mlx.h>

namespace qwen3_asr {

// mx::fast::scaled_dot_product_attention with the same arguments and result (within float
// rounding), computed by the attention kernel (core/kernels/attention.h) when it applies:
// float32 queries, keys and values [B, H, L, D] (key/value heads dividing the query heads),
// masks "", "causal", or a bool or float32 mask array that broadcasts to [B, H, L_q, L_k]
// (modes "array" and "", as MLX takes it), and no sinks. Anything else goes to MLX's own operation. MLX runs the
// latter on this CPU as separate scalar passes (scores, mask, softmax, product), which take most
// of an encoder's time over a minute of audio.
mlx::core::array ScaledDotProductAttention(const mlx::core::array& queries,
                                           const mlx::core::array& keys,
                                           const mlx::core::array& values, float scale,
                                           const std::string& mask_mode = "",
                                           const std::optional<mlx::core::array>& mask = {});

// Whether ScaledDotProductAttention takes these arguments to the attention kernel.
bool IsFastAttention(const mlx::core::array& queries, const mlx::core::array& keys,
                     const mlx::core::array& values, const std::string& mask_mode,
                     const std::optional<mlx::core::array>& mask);

// mx::conv1d with the same arguments and result (within float rounding); a depthwise
// convolution (float32 input [N, L, C] and weight [C, K, 1], groups = C) goes to the depthwise
// kernel (core/kernels/convolution.h), anything else to MLX's operation, which runs a grouped
// convolution here as one small product per channel.
mlx::core::array Conv1d(const mlx::core::array& x, const mlx::core::array& weight, int stride = 1,
                        int padding = 0, int dilation = 1, int groups = 1);

// Whether Conv1d takes these arguments to the depthwise kernel.
bool IsFastConv1d(const mlx::core::array& x, const mlx::core::array& weight, int stride,
                  int padding, int dilation, int groups);

}  // namespace qwen3_asr
