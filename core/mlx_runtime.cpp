#include "core/mlx_runtime.h"

#include <mutex>

#include <mlx/mlx.h>

namespace qwen3_asr {

void PrepareArrayRuntime() {
  static std::once_flag prepared;
  std::call_once(prepared, [] { mlx::core::disable_compile(); });
}

QueuedWorkGuard::~QueuedWorkGuard() {
  try {
    mlx::core::synchronize();
  } catch (...) {
    // The step's own failure, if any, is not this caller's result; nothing is left running.
  }
}

}  // namespace qwen3_asr
