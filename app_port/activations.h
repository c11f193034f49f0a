#pragma once

#include <mlx/mlx.h>

namespace app_port {

// x * sigmoid(x), elementwise; same shape and type as x. One graph, compiled shapeless on first
// use, serves every shape (the speech core's qwen3_asr::Silu).
mlx::core::array Silu(const mlx::core::array& x);

// maximum(x, 0) elementwise with a zero of x's type; same shape and type as x. One graph,
// compiled shapeless on first use, serves every shape (the speech core's qwen3_asr::Relu).
mlx::core::array Relu(const mlx::core::array& x);

}  // namespace app_port
