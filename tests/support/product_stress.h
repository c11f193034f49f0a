#pragma once

#include <chrono>

namespace test_support {

struct ProductStressResult {
  long products = 0;  // products evaluated and checked
  long wrong = 0;     // of which differed from the expected values
  bool hung = false;  // callers still running a minute after the deadline
};

// `callers` threads, each evaluating products on an MLX stream of its own until `duration` has
// passed: MLX float32 products from one that stays on the caller to ones split over the whole
// thread pool (some through transposed views), and weight products of one and of many rows with
// bfloat16 and 4-bit weights. Each result is compared with the same product computed once
// beforehand (a double-precision sum for MLX's, MLX's own product of the widened weight for the
// weight products). A hang is reported instead of joined: the caller should then abort.
ProductStressResult RunProductStress(int callers, std::chrono::milliseconds duration);

}  // namespace test_support
