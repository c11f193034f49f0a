// The transformer encoder and speaker head of SortformerModel.
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/fast_ops.h"
#include "core/layers.h"
#include "models/sortformer/model.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;

// Learned position rows: the row count caps how many frames SpeakerProbabilities accepts.
constexpr const char* kPositionTable = "tf_encoder.embed_positions.weight";

}  // namespace

// One post-norm encoder layer over x [batch, frames, d_model]: multi-head self-attention with the
// additive mask, then a ReLU feed-forward. Each sub-layer is summed with its input and then
// normalised. Head width is d_model / encoder_attention_heads; for example, 192 / 8 = 24.
mx::array SortformerModel::TransformerLayer(const mx::array& x, const mx::array& mask,
                                            int layer) const {
  const std::string q_stem = "tf_encoder.layers." + std::to_string(layer);
  const int batch = x.shape(0);
  const int frames = x.shape(1);
  const int heads = config_.encoder_attention_heads;
  const int head_size = config_.d_model / heads;
  const float eps = config_.layer_norm_eps;
  // Projects x and splits it into [batch, heads, frames, head_size]; the reshape needs d_model to
  // be divisible by heads.
  auto project = [&](const std::string& name) {
    return mx::transpose(
        mx::reshape(Linear(x, q_stem + ".self_attn." + name), {batch, -1, heads, head_size}),
        {0, 2, 1, 3});
  };
  const mx::array q = project("q_proj");
  const mx::array k = project("k_proj");
  const mx::array v = project("v_proj");
  // The queries are scaled before the product.
  const float scale = std::pow(static_cast<float>(head_size), -0.5f);
  // Scores are [batch, heads, frames, frames]; the mask [1, 1, 1, frames] broadcasts over every
  // query row.
  const mx::array scores = mx::add(
      mx::matmul(mx::multiply(q, mx::array(scale, q.dtype())), mx::transpose(k, {0, 1, 3, 2})),
      mask);
  const mx::array attention = qwen3_asr::Softmax(scores, /*axis=*/-1, /*precise=*/false);
  // Moves heads back beside each other and merges them into d_model columns per frame.
  const mx::array out = mx::reshape(mx::transpose(mx::matmul(attention, v), {0, 2, 1, 3}),
                                    {batch, frames, config_.d_model});
  const mx::array h = Linear(out, q_stem + ".self_attn.out_proj");
  // Post-norm: each sub-layer's sum with its input is normalised.
  const mx::array attended = LayerNorm(mx::add(x, h), q_stem + ".self_attn_layer_norm", eps);
  // fc1, ReLU, fc2, applied to the attention sub-layer's normalised output.
  const mx::array f = Linear(qwen3_asr::Relu(Linear(attended, q_stem + ".fc1")), q_stem + ".fc2");
  return LayerNorm(mx::add(attended, f), q_stem + ".final_layer_norm", eps);
}

// Maps pre-encoded frames x [batch, frames, d_model] to per-frame speaker probabilities [batch,
// frames, speakers]. It adds learned positions, runs every encoder layer, then applies a two-layer
// head.
mx::array SortformerModel::SpeakerProbabilities(const mx::array& x) const {
  const int frames = x.shape(1);
  const mx::array& table = Weight(kPositionTable);
  // Frames past the position table's rows have no position, so they are rejected before any work.
  if (frames > table.shape(0)) {
    throw std::invalid_argument("Sortformer input of " + std::to_string(frames) +
                                " frames exceeds the " + std::to_string(table.shape(0)) +
                                "-row position table");
  }
  const mx::array positions = mx::arange(frames, mx::int32);
  // Every frame of the input is valid: the mask adds 0 to the scores. Being float32, it also
  // lifts the attention of half-precision weights to float32.
  const mx::array valid =
      mx::less(mx::reshape(positions, {1, frames}), mx::reshape(mx::array(frames), {1, 1}));
  const mx::array mask =
      mx::reshape(mx::multiply(mx::subtract(mx::array(1.0f), mx::astype(valid, mx::float32)),
                               mx::array(-10000.0f)),
                  {1, 1, 1, frames});

  // Position row j is added to frame j for every batch element.
  mx::array h = mx::add(x, mx::take(table, positions, /*axis=*/0));
  for (int j = 0; j < config_.encoder_layers; ++j) h = TransformerLayer(h, mask, j);
  h = qwen3_asr::Relu(h);
  h = qwen3_asr::Relu(Linear(h, "sortformer_modules.first_hidden_to_hidden"));
  // A sigmoid per speaker, not a softmax, so several speakers can be active in one frame and none
  // need be.
  const mx::array p = mx::sigmoid(Linear(h, "sortformer_modules.single_hidden_to_spks"));
  // valid expands to [1, frames, 1] and scales every speaker column of a frame.
  return mx::multiply(p, mx::expand_dims(valid, 2));
}

}  // namespace sortformer
