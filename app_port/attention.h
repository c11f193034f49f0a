#pragma once

#include <string>

#include <mlx/mlx.h>

#include "core/checkpoint.h"

namespace app_port {

// The relative-position multi-head attention of the FastConformer transducers (Parakeet,
// Nemotron), batch 1: queries [1, Tq, d] (the last Tq of the keys), keys [1, Tk, d], positions
// [1, 2 Tk - 1, d] for the distances Tk - 1 down to 1 - Tk -> [1, Tq, d]. Reads stem +
// ".linear_q", ".linear_k", ".linear_v", ".linear_pos", ".linear_out" and the per-head biases
// ".pos_bias_u" (content) and ".pos_bias_v" (position), [heads, d / heads]. No mask: every query
// sees every key.
mlx::core::array RelativePositionAttention(const qwen3_asr::Checkpoint& checkpoint,
                                           const mlx::core::array& query_input,
                                           const mlx::core::array& key_input,
                                           const mlx::core::array& positions,
                                           const std::string& stem, int heads);

}  // namespace app_port
