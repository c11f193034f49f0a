/*
 * Builds one pre-norm encoder layer as a lazy MLX graph. It normalizes the input, splits its width
 * into heads, attends with no mask, merges the heads and adds the input back. It then normalizes
 * again, applies fc1, GELU and fc2, and adds again. Every weight comes from the checkpoint under
 * the given prefix.
 */
#include "core/encoder_layer.h"

#include <cmath>

#include "core/fast_ops.h"
#include "core/layers.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

constexpr float kLayerNormEps = 1e-5f;

}  // namespace

mx::array WhisperEncoderLayer(const Checkpoint& w, const mx::array& x, const std::string& prefix,
                              int heads) {
  const std::string& s = prefix;
  const int batch = x.shape(0);
  const int length = x.shape(1);
  const int head_dim = x.shape(2) / heads;

  auto h = w.LayerNorm(x, s + ".self_attn_layer_norm", kLayerNormEps);
  auto split_heads = [&](const mx::array& y) {
    return mx::transpose(mx::reshape(y, {batch, length, heads, head_dim}), {0, 2, 1, 3});
  };
  auto q = split_heads(w.Linear(h, s + ".self_attn.q_proj"));
  auto k = split_heads(w.Linear(h, s + ".self_attn.k_proj"));
  auto v = split_heads(w.Linear(h, s + ".self_attn.v_proj"));
  // The scale is head_dim^-0.5. For example, width 1280 over 20 heads gives head_dim 64 and scale
  // 0.125.
  const float scale = static_cast<float>(std::pow(static_cast<double>(head_dim), -0.5));
  auto a = ScaledDotProductAttention(q, k, v, scale, /*mask_mode=*/"");
  a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {batch, length, x.shape(-1)});
  auto x1 = x + w.Linear(a, s + ".self_attn.out_proj");

  auto h2 = w.LayerNorm(x1, s + ".final_layer_norm", kLayerNormEps);
  return x1 + w.Linear(Gelu(w.Linear(h2, s + ".fc1")), s + ".fc2");
}

}  // namespace qwen3_asr
