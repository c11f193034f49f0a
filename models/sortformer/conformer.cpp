// The FastConformer encoder of SortformerModel: relative positions and the conformer layers.
#include <cmath>
#include <string>

#include "core/fast_ops.h"
#include "core/layers.h"
#include "models/sortformer/model.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;

// Every conformer layer norm uses this epsilon; layer_norm_eps belongs to the transformer.
constexpr float kConformerNormEps = 1e-5f;
constexpr float kBatchNormEps = 1e-5f;

// Sinusoidal encoding of the distances T - 1, ..., 1 - T: [1, 2T - 1, d], column 2i the sine
// and column 2i + 1 the cosine of frequency i.
mx::array RelativePositions(int frames, int width, mx::Dtype type) {
  const mx::array distances =
      mx::arange(static_cast<double>(frames - 1), static_cast<double>(-frames), -1.0, mx::float32);
  const float step = static_cast<float>(-std::log(10000.0) / width);
  const mx::array inverse = mx::exp(
      mx::multiply(mx::arange(0.0, static_cast<double>(width), 2.0, mx::float32), mx::array(step)));
  const mx::array angles = mx::multiply(mx::expand_dims(distances, 1), mx::expand_dims(inverse, 0));
  const mx::array encoding =
      mx::reshape(mx::stack({mx::sin(angles), mx::cos(angles)}, -1), {2 * frames - 1, width});
  return mx::astype(mx::expand_dims(encoding, 0), type);
}

}  // namespace

mx::array SortformerModel::FastConformer(const mx::array& input) const {
  mx::array x = input;
  if (config_.scale_input) {
    const float scale = static_cast<float>(std::sqrt(static_cast<double>(config_.hidden_size)));
    x = mx::multiply(x, mx::array(scale, x.dtype()));
  }
  const mx::array pos = RelativePositions(x.shape(1), config_.hidden_size, x.dtype());
  for (int i = 0; i < config_.num_hidden_layers; ++i) x = ConformerLayer(x, pos, i);
  return x;
}

mx::array SortformerModel::ConformerLayer(const mx::array& input, const mx::array& pos,
                                          int layer) const {
  const std::string p = "fc_encoder.layers." + std::to_string(layer);
  auto feed_forward = [&](const mx::array& h, const std::string& stem) {
    return Linear(qwen3_asr::Silu(Linear(h, stem + ".linear1")), stem + ".linear2");
  };
  // Macaron form: the two feed-forward halves each add at weight one half.
  mx::array x = input;
  mx::array h = feed_forward(LayerNorm(x, p + ".norm_feed_forward1", kConformerNormEps),
                             p + ".feed_forward1");
  x = mx::add(x, mx::multiply(h, mx::array(0.5f, h.dtype())));
  x = mx::add(x, RelativePositionAttention(LayerNorm(x, p + ".norm_self_att", kConformerNormEps),
                                           pos, p + ".self_attn"));
  x = mx::add(x,
              ConformerConvolution(LayerNorm(x, p + ".norm_conv", kConformerNormEps), p + ".conv"));
  h = feed_forward(LayerNorm(x, p + ".norm_feed_forward2", kConformerNormEps),
                   p + ".feed_forward2");
  x = mx::add(x, mx::multiply(h, mx::array(0.5f, h.dtype())));
  return LayerNorm(x, p + ".norm_out", kConformerNormEps);
}

mx::array SortformerModel::RelativePositionAttention(const mx::array& x, const mx::array& pos,
                                                     const std::string& stem) const {
  const int heads = config_.num_attention_heads;
  const int head_size = config_.hidden_size / heads;
  const int batch = x.shape(0);
  auto project = [&](const std::string& name, const mx::array& input, int n) {
    return mx::transpose(mx::reshape(Linear(input, stem + "." + name), {n, -1, heads, head_size}),
                         {0, 2, 1, 3});
  };
  const mx::array q = project("q_proj", x, batch);
  const mx::array k = project("k_proj", x, batch);
  const mx::array v = project("v_proj", x, batch);
  const mx::array p = project("relative_k_proj", pos, 1);

  // bias_u [H, D] steers the content term, bias_v the position term.
  const mx::array qt = mx::transpose(q, {0, 2, 1, 3});
  const mx::array q_u = mx::transpose(mx::add(qt, Weight(stem + ".bias_u")), {0, 2, 1, 3});
  const mx::array q_v = mx::transpose(mx::add(qt, Weight(stem + ".bias_v")), {0, 2, 1, 3});

  // softmax((ac + bd) / sqrt(D)) v, ac = q_u k^T the content scores and bd the position scores:
  // query t scores key j's distance t - j through row T - 1 - t + j of p.
  const mx::array attended = qwen3_asr::RelativeScaledDotProductAttention(
      q_u, q_v, k, v, p, 1.0f / std::sqrt(static_cast<float>(head_size)));
  const mx::array out =
      mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {batch, -1, heads * head_size});
  return Linear(out, stem + ".o_proj");
}

mx::array SortformerModel::ConformerConvolution(const mx::array& x, const std::string& stem) const {
  auto conv = [&](const std::string& name, const mx::array& input, int padding, int groups) {
    const std::string layer = stem + "." + name;
    return mx::add(qwen3_asr::Conv1d(input, Weight(layer + ".weight"), /*stride=*/1, padding,
                                     /*dilation=*/1, groups),
                   Weight(layer + ".bias"));
  };
  mx::array y = conv("pointwise_conv1", x, 0, 1);
  // Gated linear unit over the two channel halves.
  y = qwen3_asr::GatedLinearUnit(y);
  y = conv("depthwise_conv", y, (config_.conv_kernel_size - 1) / 2, config_.hidden_size);
  const mx::array& variance = Weight(stem + ".norm.running_var");
  y = mx::divide(mx::subtract(y, Weight(stem + ".norm.running_mean")),
                 mx::sqrt(mx::add(variance, mx::array(kBatchNormEps, variance.dtype()))));
  y = mx::add(mx::multiply(y, Weight(stem + ".norm.weight")), Weight(stem + ".norm.bias"));
  return conv("pointwise_conv2", qwen3_asr::Silu(y), 0, 1);
}

}  // namespace sortformer
