/*
 * Direct convolutions over channel-last float32 arrays: a one-dimensional depthwise pass, and a
 * two-dimensional pass that is either depthwise or lowered to a matrix product. The depthwise
 * forms rearrange the weights into one row of channels per tap and build each output pixel by
 * running the vector kernel's multiply_add over the taps that fall inside the input. The general
 * 2d case copies each block of output pixels' input patches into a per-thread buffer and
 * multiplies it by the weights through SerialSgemm. Both stay on the caller below a million
 * multiply-adds or with one thread, and otherwise spread blocks of output rows over the thread
 * pool.
 */
#include "core/kernels/convolution.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/kernels/blas.h"
#include "core/kernels/thread_pool.h"
#include "core/kernels/vector_math.h"

namespace qwen3_asr {

void ConvolveDepthwise(const DepthwiseConvolution& p) {
  const int frames = p.OutputLength();
  // An empty batch, output length or channel count writes nothing.
  if (p.batch <= 0 || frames <= 0 || p.channels <= 0) return;
  // The kernel taps as rows [kernel, channels], so that each tap multiplies a whole frame.
  std::vector<float> taps(static_cast<std::size_t>(p.kernel) * p.channels);
  // weight is read as [channels, kernel], so tap j of channel c sits at c * kernel + j.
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
      // Output row r is frame t of batch entry b, with frames contiguous per entry and channels
      // contiguous per frame.
      const std::int64_t b = r / frames;
      const int t = static_cast<int>(r % frames);
      float* out = p.out + r * p.channels;
      std::fill(out, out + p.channels, 0.0f);
      for (int j = 0; j < p.kernel; ++j) {
        // For stride 2, padding 1 and dilation 1, output frame 0 reads input frames -1, 0, 1, ...;
        // frame -1 lies in the padding and is skipped, so it adds nothing.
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
  ParallelRanges(rows, FourRangesPerThread(rows), run);
}

namespace {

// Runs pixels(first, last) over [0, count) in blocks of at most `largest`, about four blocks
// per thread, on the caller alone when `work` (multiply-adds) is small.
template <typename Pixels>
void InPixelBlocks(std::int64_t count, std::int64_t largest, double work, const Pixels& pixels) {
  const int threads = ParallelThreads();
  if (work < 1e6 || threads == 1) {
    for (std::int64_t first = 0; first < count; first += largest) {
      pixels(first, std::min(count, first + largest));
    }
    return;
  }
  ParallelRanges(count, std::clamp<std::int64_t>(FourRangesPerThread(count), 1, largest), pixels);
}

}  // namespace

void Convolve2d(const Convolution2d& p) {
  const int out_h = p.OutputHeight();
  const int out_w = p.OutputWidth();
  if (p.batch <= 0 || out_h <= 0 || out_w <= 0 || p.out_channels <= 0) return;
  const std::int64_t pixels = static_cast<std::int64_t>(p.batch) * out_h * out_w;
  const int taps = p.kernel_h * p.kernel_w;
  // The input pixel under tap (i, j) of output pixel `pixel`, or null in the padding.
  const auto input = [&](std::int64_t pixel, int i, int j) -> const float* {
    // For out_h 3 and out_w 4, pixel 17 is b = 17 / 12 = 1, oh = 17 / 4 % 3 = 1 and ow = 17 % 4 =
    // 1.
    const std::int64_t b = pixel / (static_cast<std::int64_t>(out_h) * out_w);
    const int oh = static_cast<int>(pixel / out_w % out_h);
    const int ow = static_cast<int>(pixel % out_w);
    const int h = oh * p.stride[0] - p.padding[0] + i * p.dilation[0];
    const int w = ow * p.stride[1] - p.padding[1] + j * p.dilation[1];
    if (h < 0 || h >= p.height || w < 0 || w >= p.width) return nullptr;
    return p.x + ((b * p.height + h) * p.width + w) * p.channels;
  };
  if (p.depthwise) {
    // The taps as rows [taps, channels].
    std::vector<float> rows(static_cast<std::size_t>(taps) * p.channels);
    for (int c = 0; c < p.channels; ++c) {
      for (int t = 0; t < taps; ++t) {
        rows[static_cast<std::size_t>(t) * p.channels + c] =
            p.weight[static_cast<std::int64_t>(c) * taps + t];
      }
    }
    const auto multiply_add = HostVectorMath().multiply_add;
    // largest equals pixels, so on the caller this runs as a single block.
    InPixelBlocks(pixels, pixels, static_cast<double>(pixels) * taps * p.channels,
                  [&](std::int64_t first, std::int64_t last) {
                    for (std::int64_t pixel = first; pixel < last; ++pixel) {
                      float* out = p.out + pixel * p.channels;
                      std::fill(out, out + p.channels, 0.0f);
                      for (int t = 0; t < taps; ++t) {
                        const float* in = input(pixel, t / p.kernel_w, t % p.kernel_w);
                        if (!in) continue;
                        multiply_add(in, rows.data() + static_cast<std::size_t>(t) * p.channels,
                                     out, p.channels);
                      }
                    }
                  });
    return;
  }
  const int depth = taps * p.channels;
  // Patches of a block stay within a core's cache: at most 1 MB, at least 16 rows.
  const std::int64_t largest = std::max<std::int64_t>(16, (1 << 18) / depth);
  InPixelBlocks(pixels, largest, static_cast<double>(pixels) * depth * p.out_channels,
                [&](std::int64_t first, std::int64_t last) {
                  // Reused by each block that runs on the same thread, so the buffer grows once
                  // rather than being allocated per block.
                  thread_local std::vector<float> patches;
                  patches.resize(static_cast<std::size_t>(last - first) * depth);
                  for (std::int64_t pixel = first; pixel < last; ++pixel) {
                    float* row = patches.data() + (pixel - first) * depth;
                    // Each patch row is ordered tap-major, then channel, so weight must be
                    // [out_channels, taps * channels] in that same order.
                    for (int t = 0; t < taps; ++t) {
                      const float* in = input(pixel, t / p.kernel_w, t % p.kernel_w);
                      float* to = row + static_cast<std::int64_t>(t) * p.channels;
                      if (in) {
                        std::copy(in, in + p.channels, to);
                      } else {
                        std::fill(to, to + p.channels, 0.0f);
                      }
                    }
                  }
                  // C [pixels in block, out_channels] = patches times weight transposed, written
                  // straight into this block's rows of out.
                  SgemmArguments s;
                  s.trans_b = true;
                  s.m = static_cast<int>(last - first);
                  s.n = p.out_channels;
                  s.k = depth;
                  s.a = patches.data();
                  s.lda = depth;
                  s.b = p.weight;
                  s.ldb = depth;
                  s.c = p.out + first * p.out_channels;
                  s.ldc = p.out_channels;
                  SerialSgemm(s);
                });
  // The depthwise branch returns before this line, so only the general product adds to the totals.
  CountProduct(pixels * depth * p.out_channels, 0);
}

}  // namespace qwen3_asr
