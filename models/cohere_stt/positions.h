#pragma once

#include <mlx/mlx.h>

namespace cohere_stt {

// Sinusoids of float32 positions [P, 1]: [P, width], column 2j the sine and column 2j + 1 the
// cosine of position times 10000^(-2j / width). An odd width fails in MLX's reshape.
mlx::core::array Sinusoids(const mlx::core::array& positions, int width);

// The encoder's relative-position table [1, 2n - 1, width]: row r holds position n - 1 - r.
// Throws std::length_error when n < 1.
mlx::core::array RelativePositionTable(int n, int width);

// The decoder's position table [positions, width]: the sinusoids of 0 .. positions - 1 divided
// by sqrt(width).
mlx::core::array DecoderPositionTable(int positions, int width);

}  // namespace cohere_stt
