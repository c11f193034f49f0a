#pragma once

#include <filesystem>

#include <mlx/mlx.h>

#include "core/checkpoint.h"

namespace whisper {

// The tensors of a Whisper model directory, unevaluated: every *.safetensors file in sorted path
// order (a later file wins a shared name), or, without any, the archive weights.npz. A stored
// "alignment_heads" is dropped. Throws std::runtime_error "no Whisper weights in <dir>" when there
// is neither, and the loaders' errors for unreadable files.
qwen3_asr::WeightMap LoadWhisperWeights(const std::filesystem::path& directory);

// Sinusoidal positions [positions, width], float32: sin(t * rate_j) in column j and
// cos(t * rate_j) in column width/2 + j, with rate_j = exp(-j * ln(10000) / max(width/2 - 1, 1)),
// computed in double precision. An odd width leaves the last column 0.
mlx::core::array SinusoidalPositions(int positions, int width);

}  // namespace whisper
