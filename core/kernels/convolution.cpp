#include "core/kernels/convolution.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/kernels/thread_pool.h"
#include "core/kernels/vector_math.h"

namespace qwen3_asr {

void ConvolveDepthwise(const DepthwiseConvolution& p) {
  const int frames = p.OutputLength();
  if (p.batch <= 0 || frames <= 0 || p.channels <= 0) return;
  // The kernel taps as rows [kernel, channels], so that each tap multiplies a whole frame.
  std::vector<float> taps(static_cast<std::size_t>(p.kernel) * p.channels);
  for (int c = 0; c < p.channels; ++c) {
    for (int j = 0; j < p.kernel; ++j) {
      taps[static_cast<std::size_t>(j) * p.channels + c] =
          p.weight[static_cast<std::int64_t>(c) * p.kernel + j];
    }
  }
  const auto multiply_add = HostVectorMath().multiply_add;
  const std::int64_t rows = static_cast<std::int64_t>(p.batch) * frames;
  const auto run = [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t r = first; r < last; ++r) {
      const std::int64_t b = r / frames;
      const int t = static_cast<int>(r % frames);
      float* out = p.out + r * p.channels;
      std::fill(out, out + p.channels, 0.0f);
      for (int j = 0; j < p.kernel; ++j) {
        const int frame = t * p.stride - p.padding + j * p.dilation;
        if (frame < 0 || frame >= p.length) continue;
        const float* in = p.x + (b * p.length + frame) * p.channels;
        multiply_add(in, taps.data() + static_cast<std::size_t>(j) * p.channels, out, p.channels);
      }
    }
  };
  const double work = static_cast<double>(rows) * p.channels * p.kernel;
  const int threads = ParallelThreads();
  if (work < 1e6 || threads == 1) {
    run(0, rows);
    return;
  }
  const std::int64_t step = std::max<std::int64_t>(1, (rows + 4 * threads - 1) / (4 * threads));
  ParallelFor((rows + step - 1) / step, [&](std::int64_t block) {
    run(block * step, std::min(rows, (block + 1) * step));
  });
}

}  // namespace qwen3_asr
