#pragma once

namespace qwen3_asr {

// A depthwise 1-D convolution, float32, channels last: every channel convolved with its own
// kernel (MLX's conv1d with groups equal to the channels, a cross-correlation with zero padding
// on both sides).
struct DepthwiseConvolution {
  int batch = 0;
  int length = 0;  // of the input
  int channels = 0;
  int kernel = 0;
  int stride = 1;
  int padding = 0;
  int dilation = 1;
  const float* x = nullptr;       // [batch, length, channels], row-major
  const float* weight = nullptr;  // [channels, kernel] (MLX's [channels, kernel, 1])
  float* out = nullptr;           // [batch, OutputLength(), channels], row-major

  int OutputLength() const {
    return (length + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
  }
};

// out[b, t, c] = sum over j of x[b, t * stride - padding + j * dilation, c] * weight[c, j],
// frames outside the input counting as zero; blocks of output frames spread over the process's
// thread pool, channels 16 or 8 at a time.
void ConvolveDepthwise(const DepthwiseConvolution& problem);

}  // namespace qwen3_asr
