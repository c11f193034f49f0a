// The decoder of CohereModel: causal self-attention, cross-attention over the encoder output
// and a ReLU feed-forward block per layer, on per-layer caches.
#include <cmath>
#include <stdexcept>
#include <string>

#include "app_port/activations.h"
#include "core/fast_ops.h"
#include "models/cohere_stt/model.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

// An additive mask [M, M]: -1e9 where column j lies after row i, so token i sees 0 .. i.
mx::array CausalMask(int length, mx::Dtype dtype) {
  // A column [M, 1] against a row [1, M] broadcasts to [M, M]; for M = 3, row 0 masks columns 1
  // and 2, row 2 masks none.
  const mx::array rows = mx::expand_dims(mx::arange(length, mx::int32), 1);
  const mx::array columns = mx::expand_dims(mx::arange(length, mx::int32), 0);
  const mx::array later = mx::astype(mx::less(rows, columns), mx::float32);
  // The product is formed in float32 and cast to the attention dtype only at the end.
  return mx::astype(mx::multiply(later, mx::array(-1e9f)), dtype);
}

}  // namespace

mx::array CohereModel::Decode(const mx::array& tokens, int offset, const mx::array& memory,
                              std::vector<DecoderLayerCache>& caches) const {
  // tokens is [1, M]; M new positions are decoded in one call.
  const int length = tokens.shape(1);
  const int hidden = config_.hidden_size;
  const int heads = config_.num_attention_heads;
  if (caches.size() != static_cast<std::size_t>(config_.num_layers)) {
    throw std::invalid_argument("Cohere decoder needs " + std::to_string(config_.num_layers) +
                                " layer caches, got " + std::to_string(caches.size()));
  }
  // The position table's gather does not check bounds.
  if (offset < 0 || length < 1 || offset > config_.max_sequence_length - length) {
    // Comparing offset with max - length avoids forming offset + length; with a maximum of 1024,
    // offset 1020 and length 5 fail because 1020 > 1019.
    throw std::invalid_argument("Cohere decoder positions " + std::to_string(offset) + " to " +
                                std::to_string(offset + length - 1) + " lie outside 0 to " +
                                std::to_string(config_.max_sequence_length - 1));
  }

  const mx::array& token_table = Weight("decoder.embedding.token_embedding.weight");
  // Rows offset .. offset + M - 1 of the position table, one per new token.
  const mx::array positions = mx::reshape(
      mx::take(decoder_position_table_, mx::arange(offset, offset + length, mx::int32), 0),
      {1, length, hidden});
  mx::array x =
      mx::add(mx::take(token_table, tokens, 0), mx::astype(positions, token_table.dtype()));
  x = LayerNorm(x, "decoder.embedding.layer_norm");
  std::optional<mx::array> mask;
  // A single new token gets no mask: it may attend to every cached position.
  if (length > 1) mask = CausalMask(length, memory.dtype());

  for (int layer = 0; layer < config_.num_layers; ++layer) {
    const std::string prefix = "decoder.core.layers." + std::to_string(layer);
    DecoderLayerCache& cache = caches[layer];

    mx::array h = LayerNorm(x, prefix + ".layer_norm_1");
    // The fused projection's output is cut into three equal widths, in query, key, value order.
    const auto qkv = mx::split(Linear(h, prefix + ".first_sub_layer.qkv_proj"), 3, /*axis=*/-1);
    // The new keys and values are appended, so attention runs over every position decoded so far.
    const auto [keys, values] =
        cache.self_attention.UpdateAndFetch(SplitHeads(qkv[1], heads), SplitHeads(qkv[2], heads));
    x = mx::add(x, DecoderAttention(SplitHeads(qkv[0], heads), keys, values,
                                    prefix + ".first_sub_layer", mask));

    // The encoder output is projected once per piece, on the first call.
    if (!cache.cross_keys) {
      const auto kv =
          mx::split(Linear(memory, prefix + ".second_sub_layer.key_value_proj"), 2, /*axis=*/-1);
      // Once filled, later calls ignore memory for this layer, so new audio needs fresh caches.
      cache.cross_keys = SplitHeads(kv[0], heads);
      cache.cross_values = SplitHeads(kv[1], heads);
    }
    h = LayerNorm(x, prefix + ".layer_norm_2");
    const mx::array queries = SplitHeads(Linear(h, prefix + ".second_sub_layer.query_proj"), heads);
    // Cross-attention is unmasked: every token sees all T encoder frames.
    x = mx::add(x, DecoderAttention(queries, *cache.cross_keys, *cache.cross_values,
                                    prefix + ".second_sub_layer", std::nullopt));

    h = LayerNorm(x, prefix + ".layer_norm_3");
    // Feed-forward: dense_in, ReLU, dense_out, then a residual add.
    h = Linear(app_port::Relu(Linear(h, prefix + ".third_sub_layer.dense_in")),
               prefix + ".third_sub_layer.dense_out");
    x = mx::add(x, h);
  }
  x = LayerNorm(x, "decoder.core.final_layer_norm");
  // Only the last position is scored.
  x = mx::reshape(mx::slice(x, {0, length - 1, 0}, {1, length, hidden}), {hidden});
  // The reshape to [hidden] assumes batch 1, so the result is one logit vector.
  return Linear(x, "lm_head");
}

mx::array CohereModel::DecoderAttention(const mx::array& queries, const mx::array& keys,
                                        const mx::array& values, const std::string& stem,
                                        const std::optional<mx::array>& mask) const {
  // Integer division; a hidden size of 1024 with 8 heads gives 128 and a scale of about 0.0884.
  // The config loader refuses a non-positive head count.
  const int head_size = config_.hidden_size / config_.num_attention_heads;
  const float scale = std::pow(static_cast<float>(head_size), -0.5f);
  const mx::array out = qwen3_asr::ScaledDotProductAttention(queries, keys, values, scale,
                                                             /*mask_mode=*/"", mask);
  const int batch = queries.shape(0);
  const int steps = queries.shape(2);
  // Heads move back beside each other, [B, Tq, H, D], and merge into hidden_size before out_proj.
  return Linear(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {batch, steps, config_.hidden_size}),
                stem + ".out_proj");
}

}  // namespace cohere_stt
