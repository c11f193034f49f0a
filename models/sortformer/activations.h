#pragma once

#include <mlx/mlx.h>

namespace sortformer {

// max(x, 0) through a graph compiled once per process for every shape; keeps shape and type.
mlx::core::array Relu(const mlx::core::array& x);

// x * sigmoid(x) through a graph compiled once per process for every shape; keeps shape and type.
mlx::core::array Silu(const mlx::core::array& x);

}  // namespace sortformer
