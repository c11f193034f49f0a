#pragma once

#include <string>

#include <mlx/mlx.h>

#include "core/checkpoint.h"

namespace qwen3_asr {

// One pre-norm Whisper-style encoder layer over x [B, T, width] with `heads` attention heads:
// layer norm "<prefix>.self_attn_layer_norm" (epsilon 1e-5), full (unmasked) attention through
// "<prefix>.self_attn.{q,k,v,out}_proj" scaled by head width^-0.5, residual; layer norm
// "<prefix>.final_layer_norm", "<prefix>.fc1", exact GELU, "<prefix>.fc2", residual.
// Every frame sees every frame of its batch row. Builds a lazy graph.
mlx::core::array WhisperEncoderLayer(const Checkpoint& weights, const mlx::core::array& x,
                                     const std::string& prefix, int heads);

}  // namespace qwen3_asr
