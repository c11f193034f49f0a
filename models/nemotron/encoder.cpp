// The encoder half of NemotronModel: the subsampling front, relative-position attention over the
// cached left context, and the causal conformer layer with its per-layer cache.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app_port/activations.h"
#include "app_port/attention.h"
#include "core/fast_ops.h"
#include "core/layers.h"
#include "models/nemotron/model.h"

namespace nemotron {
namespace {

namespace mx = mlx::core;

constexpr float kNormEps = 1e-5f;

mx::array Scalar(float value, const mx::array& like) { return mx::array(value, like.dtype()); }

// Two zero frames before and one after along time and along the mel bands: with kernel 3 and
// stride 2 every output frame looks only at its own and earlier input, the padded tail standing
// in for audio still to come.
mx::array PadCausal(const mx::array& x) {
  return mx::pad(x, std::vector<std::pair<int, int>>{{0, 0}, {2, 1}, {2, 1}, {0, 0}},
                 mx::array(0.0f, x.dtype()));
}

// The last `count` frames of x [1, T, d] along time.
mx::array LastFrames(const mx::array& x, int count) {
  const int frames = x.shape(1);
  return mx::slice(x, {0, frames - count, 0}, {1, frames, x.shape(2)});
}

}  // namespace

mx::array NemotronModel::Conv2d(const mx::array& x, const std::string& stem, int stride,
                                int groups) const {
  return mx::add(qwen3_asr::Conv2d(x, checkpoint_.Weight(stem + ".weight"), {stride, stride},
                                   /*padding=*/{0, 0}, /*dilation=*/{1, 1}, groups),
                 checkpoint_.Weight(stem + ".bias"));
}

mx::array NemotronModel::Subsample(const mx::array& mel) const {
  const std::string stem = "encoder.pre_encode";
  // A one-channel image: height is time, width is the mel bands.
  mx::array x = mx::expand_dims(mel, -1);
  x = app_port::Relu(Conv2d(PadCausal(x), stem + ".conv.0", /*stride=*/2, /*groups=*/1));
  const int channels = x.shape(3);
  for (const auto& [depthwise, pointwise] :
       {std::pair{".conv.2", ".conv.3"}, std::pair{".conv.5", ".conv.6"}}) {
    x = Conv2d(PadCausal(x), stem + depthwise, /*stride=*/2, channels);
    x = app_port::Relu(Conv2d(x, stem + pointwise, /*stride=*/1, /*groups=*/1));
  }
  // Channel-major per frame: element c * F' + f holds channel c at band f.
  const int frames = x.shape(1);
  const int bands = x.shape(2);
  x = mx::reshape(mx::transpose(x, {0, 1, 3, 2}), {1, frames, channels * bands});
  return checkpoint_.Linear(x, stem + ".out");
}

mx::array NemotronModel::FeedForward(const mx::array& x, const std::string& stem) const {
  return checkpoint_.Linear(app_port::Silu(checkpoint_.Linear(x, stem + ".linear1")),
                            stem + ".linear2");
}

mx::array NemotronModel::RelativeAttention(const mx::array& query_input,
                                           const mx::array& key_input,
                                           const mx::array& positions,
                                           const std::string& stem) const {
  return app_port::RelativePositionAttention(checkpoint_, query_input, key_input, positions, stem,
                                             config_.n_heads);
}

mx::array NemotronModel::StreamLayer(const mx::array& input, int layer, const mx::array& positions,
                                     LayerCache& cache) const {
  const std::string s = "encoder.layers." + std::to_string(layer);
  mx::array x = input;
  const mx::array half = Scalar(0.5f, x);
  // Macaron form: the two feed-forward modules each add at weight one half.
  x = mx::add(x, mx::multiply(half, FeedForward(checkpoint_.LayerNorm(
                                                    x, s + ".norm_feed_forward1", kNormEps),
                                                s + ".feed_forward1")));

  const mx::array y = checkpoint_.LayerNorm(x, s + ".norm_self_att", kNormEps);
  const mx::array keys = cache.attention ? mx::concatenate({*cache.attention, y}, 1) : y;
  x = mx::add(x, RelativeAttention(y, keys, positions, s + ".self_attn"));
  cache.attention = LastFrames(keys, std::min(config_.left_context, keys.shape(1)));

  const std::string conv = s + ".conv";
  mx::array gated = qwen3_asr::Conv1d(checkpoint_.LayerNorm(x, s + ".norm_conv", kNormEps),
                                      checkpoint_.Weight(conv + ".pointwise_conv1.weight"));
  gated = qwen3_asr::GatedLinearUnit(gated);
  // Causal: the kernel sees the previous step's last frames (zeros before the first step) and
  // the new ones, never a later frame.
  const int tail = config_.conv_kernel_size - 1;
  const mx::array prefix = cache.convolution
                               ? *cache.convolution
                               : mx::zeros({1, tail, config_.d_model}, gated.dtype());
  const mx::array padded = mx::concatenate({prefix, gated}, 1);
  cache.convolution = LastFrames(padded, tail);
  mx::array z = qwen3_asr::Conv1d(padded, checkpoint_.Weight(conv + ".depthwise_conv.weight"),
                                  /*stride=*/1, /*padding=*/0, /*dilation=*/1, config_.d_model);
  z = app_port::Silu(checkpoint_.LayerNorm(z, conv + ".batch_norm", kNormEps));
  z = qwen3_asr::Conv1d(z, checkpoint_.Weight(conv + ".pointwise_conv2.weight"));
  x = mx::add(x, z);

  x = mx::add(x, mx::multiply(half, FeedForward(checkpoint_.LayerNorm(
                                                    x, s + ".norm_feed_forward2", kNormEps),
                                                s + ".feed_forward2")));
  return checkpoint_.LayerNorm(x, s + ".norm_out", kNormEps);
}

}  // namespace nemotron
