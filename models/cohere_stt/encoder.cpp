// The encoder of CohereModel: front end, subsampling, conformer layers, bridge projection.
#include <cmath>
#include <string>

#include "app_port/activations.h"
#include "core/fast_ops.h"
#include "core/layers.h"
#include "models/cohere_stt/model.h"
#include "models/cohere_stt/positions.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

const std::string kSubsampling = "encoder.subsampling.";
constexpr float kBatchNormEps = 1e-5f;

std::string LayerStem(int layer) { return "encoder.layers." + std::to_string(layer); }

}  // namespace

mx::array CohereModel::Encode(const std::vector<float>& samples) const {
  const mx::array features = Features(samples);  // [1, feat_in, F]
  const int channels = Weight(kSubsampling + "conv0.bias").shape(0);
  // A one-channel image: height is time, width is the mel bands.
  mx::array x = mx::astype(mx::expand_dims(mx::transpose(features, {0, 2, 1}), -1),
                           Weight(kSubsampling + "conv0.weight").dtype());
  x = app_port::Relu(Conv2d(x, kSubsampling + "conv0", /*stride=*/2, /*padding=*/1, /*groups=*/1));
  // Depthwise strided stage, then a pointwise one, twice.
  x = Conv2d(x, kSubsampling + "conv2", /*stride=*/2, /*padding=*/1, channels);
  x = app_port::Relu(Conv2d(x, kSubsampling + "conv3", /*stride=*/1, /*padding=*/0, /*groups=*/1));
  x = Conv2d(x, kSubsampling + "conv5", /*stride=*/2, /*padding=*/1, channels);
  x = app_port::Relu(Conv2d(x, kSubsampling + "conv6", /*stride=*/1, /*padding=*/0, /*groups=*/1));
  // Channel-major per frame: element c * W + f holds channel c at band f.
  x = mx::transpose(x, {0, 1, 3, 2});
  x = mx::reshape(x, {x.shape(0), x.shape(1), x.shape(2) * x.shape(3)});
  x = Linear(x, kSubsampling + "out");

  const mx::array positions = RelativePositions(x.shape(1), x.dtype());
  for (int i = 0; i < config_.n_layers; ++i) x = EncoderLayer(x, positions, i);
  return Linear(x, "bridge_proj");
}

mx::array CohereModel::EncoderLayer(const mx::array& input, const mx::array& positions,
                                    int layer) const {
  const std::string stem = LayerStem(layer);
  const mx::array half(0.5f, input.dtype());
  auto feed_forward = [&](const mx::array& y, const std::string& name) {
    const std::string block = stem + "." + name;
    return Linear(app_port::Silu(Linear(y, block + ".linear1")), block + ".linear2");
  };
  // Macaron form: the two feed-forward halves each add at weight one half.
  mx::array x = input;
  x = mx::add(x, mx::multiply(half, feed_forward(LayerNorm(x, stem + ".norm_feed_forward1"),
                                                 "feed_forward1")));
  x = mx::add(x, EncoderSelfAttention(LayerNorm(x, stem + ".norm_self_att"), positions,
                                      stem + ".self_attn"));
  x = mx::add(x, EncoderConvolution(LayerNorm(x, stem + ".norm_conv"), stem + ".conv"));
  x = mx::add(x, mx::multiply(half, feed_forward(LayerNorm(x, stem + ".norm_feed_forward2"),
                                                 "feed_forward2")));
  return LayerNorm(x, stem + ".norm_out");
}

mx::array CohereModel::EncoderSelfAttention(const mx::array& x, const mx::array& positions,
                                            const std::string& stem) const {
  const int heads = config_.n_heads;
  const int head_size = config_.d_model / heads;
  const int batch = x.shape(0);
  const auto qkv = mx::split(Linear(x, stem + ".qkv_proj"), 3, /*axis=*/-1);
  const mx::array q = SplitHeads(qkv[0], heads);
  const mx::array k = SplitHeads(qkv[1], heads);
  const mx::array v = SplitHeads(qkv[2], heads);
  const mx::array p =
      SplitHeads(Linear(positions, stem + ".pos_proj"), heads);  // [1, h, 2T-1, d_k]

  // pos_bias_u [h, d_k] steers the content term, pos_bias_v the position term.
  const mx::array u = mx::expand_dims(Weight(stem + ".pos_bias_u"), {0, 2});
  const mx::array w = mx::expand_dims(Weight(stem + ".pos_bias_v"), {0, 2});
  // softmax(((q + u) k^T + (q + w) p^T shifted) * scale) v: query i scores key j's position
  // relative to it, i - j, through row T - 1 - i + j of p.
  const float scale = std::pow(static_cast<float>(head_size), -0.5f);
  const mx::array attended =
      qwen3_asr::RelativeScaledDotProductAttention(mx::add(q, u), mx::add(q, w), k, v, p, scale);
  const mx::array out = mx::reshape(mx::transpose(attended, {0, 2, 1, 3}),
                                    {batch, -1, heads * head_size});
  return Linear(out, stem + ".out_proj");
}

mx::array CohereModel::EncoderConvolution(const mx::array& x, const std::string& stem) const {
  mx::array y = Conv1d(x, stem + ".pointwise_conv1", /*padding=*/0, /*groups=*/1);
  // Gated linear unit over the two channel halves.
  y = qwen3_asr::GatedLinearUnit(y);
  y = Conv1d(y, stem + ".depthwise_conv", (config_.conv_kernel_size - 1) / 2, config_.d_model);
  const mx::array& variance = Weight(stem + ".batch_norm.running_var");
  y = mx::multiply(mx::subtract(y, Weight(stem + ".batch_norm.running_mean")),
                   mx::rsqrt(mx::add(variance, mx::array(kBatchNormEps, variance.dtype()))));
  y = mx::add(mx::multiply(Weight(stem + ".batch_norm.weight"), y),
              Weight(stem + ".batch_norm.bias"));
  return Conv1d(app_port::Silu(y), stem + ".pointwise_conv2", /*padding=*/0, /*groups=*/1);
}

mx::array CohereModel::RelativePositions(int length, mx::Dtype dtype) const {
  const mx::array table = length <= config_.pos_emb_max_len
                              ? relative_position_table_
                              : RelativePositionTable(length, config_.d_model);
  const mx::array typed = mx::astype(table, dtype);
  const int centre = typed.shape(1) / 2;  // the row of position 0
  return mx::slice(typed, {0, centre - length + 1, 0}, {1, centre + length, config_.d_model});
}

}  // namespace cohere_stt
