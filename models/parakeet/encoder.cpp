// The encoder of ParakeetModel: normalised log-mel features, the subsampling convolutions and
// the conformer layers with relative-position attention.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app_port/activations.h"
#include "app_port/attention.h"
#include "core/fast_ops.h"
#include "core/layers.h"
#include "models/parakeet/model.h"

namespace parakeet {
namespace {

namespace mx = mlx::core;

// kNormEps serves the layer norms and the batch norm; kFeatureEps is added to the standard
// deviation in Features, not to the variance.
constexpr float kNormEps = 1e-5f;
constexpr float kFeatureEps = 1e-5f;
// Builds the scalar in the array's own type, so a bfloat16 product stays bfloat16 instead of
// taking the float32 scalar's type.
mx::array Scalar(float value, const mx::array& like) { return mx::array(value, like.dtype()); }

}  // namespace

mx::array ParakeetModel::Features(const std::vector<float>& samples) const {
  // Squeezing the batch axis and transposing puts time first, so the statistics below run over
  // time for each band.
  const mx::array mel = mx::transpose(mx::squeeze(extractor_(samples), 0));  // [T, features]
  const int frames = mel.shape(0);
  // One mean per mel band, taken over all frames.
  const mx::array mean = mx::mean(mel, /*axis=*/0, /*keepdims=*/true);
  const mx::array deviation = mx::subtract(mel, mean);
  // The unbiased variance; one frame divides by 1 and so normalises to zeros.
  const mx::array variance =
      mx::divide(mx::sum(mx::square(deviation), /*axis=*/0, /*keepdims=*/true),
                 mx::array(static_cast<float>(std::max(frames, 2) - 1)));
  // With a zero deviation, as for a constant band or a single frame, the result is 0 / 1e-5 = 0
  // rather than a division by zero.
  const mx::array normalised =
      mx::divide(deviation, mx::add(mx::sqrt(variance), mx::array(kFeatureEps)));
  // Restores the batch axis the encoder expects.
  return mx::expand_dims(normalised, 0);
}

mx::array ParakeetModel::Conv2d(const mx::array& x, const std::string& stem, int groups) const {
  const mx::array& weight = checkpoint_.Weight(stem + ".weight");
  // The weight is [out, kh, kw, in / groups], so dimension 1 is the kernel height; a height of 1
  // marks the pointwise convolutions. A kernel of 3 with stride 2 and padding 1 maps 100 frames to
  // (100 + 2 - 3) / 2 + 1 = 50, then 25, then 13 over the three strided convolutions, close to T /
  // 8.
  const bool pointwise_in_time = weight.shape(1) == 1;
  const int stride = pointwise_in_time ? 1 : 2;
  const int padding = pointwise_in_time ? 0 : 1;
  return mx::add(qwen3_asr::Conv2d(x, weight, {stride, stride}, {padding, padding},
                                   /*dilation=*/{1, 1}, groups),
                 checkpoint_.Weight(stem + ".bias"));
}

mx::array ParakeetModel::Encode(const mx::array& features) const {
  const std::string sub = "encoder.pre_encode";
  // The network computes in the type of its weights: bfloat16 once loaded.
  const mx::Dtype type = checkpoint_.Weight(sub + ".conv.0.weight").dtype();
  // A one-channel image: height is time, width is the mel bands.
  mx::array x = mx::expand_dims(mx::astype(features, type), -1);
  x = app_port::Relu(Conv2d(x, sub + ".conv.0", 1));
  // The first convolution's output channels become the group count, so conv.2 and conv.5 filter
  // each channel alone and the pointwise conv.3 and conv.6 then mix the channels.
  const int channels = x.shape(3);
  x = app_port::Relu(Conv2d(Conv2d(x, sub + ".conv.2", channels), sub + ".conv.3", 1));
  x = app_port::Relu(Conv2d(Conv2d(x, sub + ".conv.5", channels), sub + ".conv.6", 1));
  // Channel-major per frame: element c * F' + f holds channel c at band f.
  const int frames = x.shape(1);
  const int bands = x.shape(2);
  // The output projection's input width must equal channels times the remaining bands; 128 bands
  // become 64, 32 and then 16 after the three halvings.
  x = mx::reshape(mx::transpose(x, {0, 1, 3, 2}), {1, frames, channels * bands});
  x = checkpoint_.Linear(x, sub + ".out");

  // The table depends only on the subsampled length, so it is built once and shared by every
  // layer.
  const mx::array positions = qwen3_asr::RelativePositionTable(frames, config_.d_model, x.dtype());
  for (int i = 0; i < config_.n_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i);
    // Macaron form: the two feed-forward modules each add at weight one half.
    x = mx::add(x, mx::multiply(Scalar(0.5f, x),
                                FeedForward(checkpoint_.LayerNorm(x, p + ".norm_feed_forward1",
                                                                  kNormEps),
                                            p + ".feed_forward1")));
    // Each module reads a layer-normed copy and adds its result to the residual stream; the order
    // is half feed-forward, attention, convolution, half feed-forward.
    x = mx::add(x, Attention(checkpoint_.LayerNorm(x, p + ".norm_self_att", kNormEps), positions,
                             p + ".self_attn"));
    x = mx::add(x, Convolution(checkpoint_.LayerNorm(x, p + ".norm_conv", kNormEps), p + ".conv"));
    x = mx::add(x, mx::multiply(Scalar(0.5f, x),
                                FeedForward(checkpoint_.LayerNorm(x, p + ".norm_feed_forward2",
                                                                  kNormEps),
                                            p + ".feed_forward2")));
    // The final norm replaces the residual stream itself, so each layer hands normalised frames to
    // the next.
    x = checkpoint_.LayerNorm(x, p + ".norm_out", kNormEps);
  }
  return x;
}

mx::array ParakeetModel::FeedForward(const mx::array& x, const std::string& stem) const {
  return checkpoint_.Linear(app_port::Silu(checkpoint_.Linear(x, stem + ".linear1")),
                            stem + ".linear2");
}

mx::array ParakeetModel::Attention(const mx::array& x, const mx::array& positions,
                                   const std::string& stem) const {
  return app_port::RelativePositionAttention(checkpoint_, x, x, positions, stem, config_.n_heads);
}

mx::array ParakeetModel::Convolution(const mx::array& x, const std::string& stem) const {
  mx::array y = qwen3_asr::Conv1d(x, checkpoint_.Weight(stem + ".pointwise_conv1.weight"));
  // Gated linear unit over the two channel halves.
  y = qwen3_asr::GatedLinearUnit(y);
  const mx::array& depthwise = checkpoint_.Weight(stem + ".depthwise_conv.weight");
  // Padding of (kernel - 1) / 2 keeps the length for an odd kernel, for example 4 on each side for
  // a kernel of 9. With d_model groups the convolution is depthwise, which needs the gated linear
  // unit to leave exactly d_model channels.
  const int kernel = depthwise.shape(1);
  y = qwen3_asr::Conv1d(y, depthwise, /*stride=*/1, (kernel - 1) / 2, /*dilation=*/1,
                        config_.d_model);
  const std::string norm = stem + ".batch_norm";
  // Batch norm in inference form: the stored running mean and variance are used and nothing is
  // updated.
  const mx::array inverse_deviation = mx::rsqrt(
      mx::add(checkpoint_.Weight(norm + ".running_var"), Scalar(kNormEps, y)));
  y = mx::multiply(mx::subtract(y, checkpoint_.Weight(norm + ".running_mean")), inverse_deviation);
  y = mx::add(mx::multiply(y, checkpoint_.Weight(norm + ".weight")),
              checkpoint_.Weight(norm + ".bias"));
  // The last pointwise convolution maps back to d_model so the residual add in Encode lines up.
  return qwen3_asr::Conv1d(app_port::Silu(y), checkpoint_.Weight(stem + ".pointwise_conv2.weight"));
}

}  // namespace parakeet
