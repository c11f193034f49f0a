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

// A 2-D convolution, float32, channels last, as MLX's conv2d computes it (a cross-correlation
// with zero padding on both sides of each axis): either ordinary (groups 1, weight
// [out_channels, kernel_h, kernel_w, channels]) or depthwise (groups = channels = out_channels,
// weight [channels, kernel_h, kernel_w, 1]).
struct Convolution2d {
  int batch = 0;
  int height = 0;  // of the input
  int width = 0;
  int channels = 0;
  int out_channels = 0;
  int kernel_h = 1;
  int kernel_w = 1;
  int stride[2] = {1, 1};
  int padding[2] = {0, 0};
  int dilation[2] = {1, 1};
  bool depthwise = false;
  const float* x = nullptr;       // [batch, height, width, channels], row-major
  const float* weight = nullptr;  // as above, row-major
  float* out = nullptr;           // [batch, OutputHeight(), OutputWidth(), out_channels]

  int OutputHeight() const {
    return (height + 2 * padding[0] - dilation[0] * (kernel_h - 1) - 1) / stride[0] + 1;
  }
  int OutputWidth() const {
    return (width + 2 * padding[1] - dilation[1] * (kernel_w - 1) - 1) / stride[1] + 1;
  }
};

// Blocks of output pixels spread over the process's thread pool. Depthwise: each tap multiplies
// a whole pixel's channels, 16 or 8 at a time. Ordinary: the block's input patches are gathered
// into rows [pixels, kernel_h * kernel_w * channels] and multiplied by the weight in OpenBLAS.
void Convolve2d(const Convolution2d& problem);

}  // namespace qwen3_asr
