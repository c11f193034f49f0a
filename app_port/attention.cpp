/*
 * Runs batch-1 relative-position attention from a checkpoint's linear layers. Queries, keys,
 * values and positions are projected, and the two per-head biases are added to the queries. The
 * core's relative attention then scores content and position together. Finally the heads are
 * merged back to width and projected out.
 */
#include "app_port/attention.h"

#include <cmath>

#include "core/fast_ops.h"

namespace app_port {

namespace mx = mlx::core;

mx::array RelativePositionAttention(const qwen3_asr::Checkpoint& checkpoint,
                                    const mx::array& query_input, const mx::array& key_input,
                                    const mx::array& positions, const std::string& stem,
                                    int heads) {
  const int width = query_input.shape(2);
  // Integer division: width must be a multiple of heads, or the reshapes to [1, T, heads,
  // head_size] fail.
  const int head_size = width / heads;
  const int queries = query_input.shape(1);
  // This is 1/sqrt(d_k). For example, width 512 over 8 heads gives head_size 64 and scale 0.125.
  const auto scale = static_cast<float>(std::pow(static_cast<double>(head_size), -0.5));
  auto heads_first = [&](const mx::array& y) {
    return mx::transpose(mx::reshape(y, {1, y.shape(1), heads, head_size}), {0, 2, 1, 3});
  };
  // q stays [1, Tq, H, d_k] here, before the transpose, so the [H, d_k] biases broadcast over its
  // last two axes.
  const mx::array q = mx::reshape(checkpoint.Linear(query_input, stem + ".linear_q"),
                                  {1, queries, heads, head_size});
  // pos_bias_u [H, d_k] steers the content scores, pos_bias_v the position scores.
  const mx::array q_u = mx::transpose(
      mx::add(q, mx::astype(checkpoint.Weight(stem + ".pos_bias_u"), q.dtype())), {0, 2, 1, 3});
  const mx::array q_v = mx::transpose(
      mx::add(q, mx::astype(checkpoint.Weight(stem + ".pos_bias_v"), q.dtype())), {0, 2, 1, 3});
  const mx::array k = heads_first(checkpoint.Linear(key_input, stem + ".linear_k"));
  const mx::array v = heads_first(checkpoint.Linear(key_input, stem + ".linear_v"));
  const mx::array p = heads_first(checkpoint.Linear(positions, stem + ".linear_pos"));

  // Query i scores key j's position relative to it through row Tq - 1 - i + j of p.
  const mx::array attended = qwen3_asr::RelativeScaledDotProductAttention(q_u, q_v, k, v, p, scale);
  // Back to [1, Tq, H, d_k], then each query's heads are joined into one row of width.
  const mx::array merged = mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {1, queries, width});
  return checkpoint.Linear(merged, stem + ".linear_out");
}

}  // namespace app_port
