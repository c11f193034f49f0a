#pragma once

#include <optional>

#include <mlx/mlx.h>

namespace qwen3_asr {

// Exact (error-function) GELU; keeps the shape and type of x. Float32 goes through the vector
// kernels on the thread pool in one pass; bfloat16 and float16 the same way on the values
// widened, rounded once to their type (MLX's graph of the same rounds after every operation,
// in scalar code); other types through a graph compiled once per process.
mlx::core::array Gelu(const mlx::core::array& x);

// x * sigmoid(x) with MLX's sigmoid; keeps shape and type. Float32 and half precision as Gelu,
// other types through a compiled graph.
mlx::core::array Silu(const mlx::core::array& x);

// The gated linear unit over the last axis: its first half times the sigmoid of its second
// half (MLX's sigmoid), [..., 2C] -> [..., C], in the type of x. Float32 in one pass through the
// vector kernels on the thread pool, half precision widened and rounded once as Gelu; an odd
// last axis is refused (std::invalid_argument).
mlx::core::array GatedLinearUnit(const mlx::core::array& x);

// max(x, 0) through a graph compiled once per process for every shape; the zero has the type of
// x, so shape and type are kept (integer arrays compare with an integer zero).
mlx::core::array Relu(const mlx::core::array& x);

// Transformer-XL relative shift of attention scores [B, H, T, P] (query positions T, relative
// positions P): row t moves left by T - 1 - t places, filled from the next row and a zero.
mlx::core::array RelativeShift(const mlx::core::array& scores);

// The sinusoidal table of the relative positions frames - 1 down to 1 - frames, computed on the
// host in single precision: [1, 2 frames - 1, width] in `type`. Column j (even) holds sin(p f) and
// column j + 1 cos(p f) for position p and frequency f = exp(-j (ln 10000 / width)).
mlx::core::array RelativePositionTable(int frames, int width, mlx::core::Dtype type);

// The state of one LSTM layer, each [..., N] for N hidden units.
struct LstmCell {
  mlx::core::array h;
  mlx::core::array c;
};

// One LSTM step. x_proj [..., 4N] is the input projection with every bias added; w_hh [4N, N] is
// the recurrent weight; the gates are stored in the order i, f, g, o. No previous state means the
// first step of a sequence (zero state).
LstmCell LstmStep(const mlx::core::array& x_proj, const std::optional<LstmCell>& previous,
                  const mlx::core::array& w_hh);

}  // namespace qwen3_asr
