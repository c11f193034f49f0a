/*
 * Forwards Silu and Relu unchanged to the speech core's qwen3_asr versions.
 */
#include "app_port/activations.h"

#include "core/layers.h"

namespace app_port {

mlx::core::array Silu(const mlx::core::array& x) { return qwen3_asr::Silu(x); }

mlx::core::array Relu(const mlx::core::array& x) { return qwen3_asr::Relu(x); }

}  // namespace app_port
