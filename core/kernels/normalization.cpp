/*
 * Normalizes or softmaxes the rows of float32 matrices, each row on its own through the host's
 * vector kernels, and splits the rows over the thread pool once the matrix is large enough.
 */
#include "core/kernels/normalization.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/kernels/thread_pool.h"
#include "core/kernels/vector_math.h"

namespace qwen3_asr {

void NormalizeRows(const Normalization& p) {
  if (p.rows <= 0 || p.width <= 0) return;
  const VectorMath& math = HostVectorMath();
  const float count = static_cast<float>(p.width);
  const auto run = [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t r = first; r < last; ++r) {
      const float* x = p.x + r * p.width;
      // RMS normalization takes a mean of zero, so the deviation sum below becomes the plain sum
      // of squares.
      const float mean = p.center ? math.sum(x, p.width) / count : 0.0f;
      const float variance = math.squared_deviation_sum(x, p.width, mean) / count;
      const float factor = 1.0f / std::sqrt(variance + p.eps);
      math.normalize(x, p.out + r * p.width, p.width, mean, factor, p.weight, p.bias);
    }
  };
  const std::int64_t values = static_cast<std::int64_t>(p.rows) * p.width;
  const int threads = ParallelThreads();
  if (values < (1 << 16) || threads == 1) {
    run(0, p.rows);
    return;
  }
  ParallelRanges(p.rows,
                 std::min<std::int64_t>(FourRangesPerThread(p.rows), (1 << 16) / p.width + 1), run);
}

void SoftmaxRows(const float* x, float* out, long rows, int width) {
  if (rows <= 0 || width <= 0) return;
  const VectorMath& math = HostVectorMath();
  const auto run = [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t r = first; r < last; ++r) {
      float* row = out + r * width;
      // Copied only when out differs from x, so an in-place call works; max, exponentials and
      // scaling then all run on out.
      if (row != x + r * width) std::copy(x + r * width, x + (r + 1) * width, row);
      const float largest = math.max(row, width);
      const float sum = math.exp_shifted_sum(row, width, largest);
      math.scale(row, width, 1.0f / sum);
    }
  };
  const std::int64_t values = static_cast<std::int64_t>(rows) * width;
  const int threads = ParallelThreads();
  // Softmax splits from 32768 values, half the normalization threshold.
  if (values < (1 << 15) || threads == 1) {
    run(0, rows);
    return;
  }
  ParallelRanges(rows, FourRangesPerThread(rows), run);
}

}  // namespace qwen3_asr
