#include "core/mlx_runtime.h"

#include <mutex>

#include <mlx/mlx.h>

namespace qwen3_asr {

void PrepareArrayRuntime() {
  static std::once_flag prepared;
  std::call_once(prepared, [] { mlx::core::disable_compile(); });
}

}  // namespace qwen3_asr
