/*
 * Builds lazy MLX graphs for a Qwen3 text decoder whose weights are read from a checkpoint under
 * one prefix. A run starts with NewCaches, feeds EmbedTokens output (or other [B, L, hidden]
 * states) through Forward, which passes each layer its own KVCache, and turns the last position
 * into logits with LastLogits. The caches are the only state carried between calls: each Layer
 * call rotates its new positions starting at the cache's offset and then appends them, so later
 * calls continue the position count.
 */
#include "core/qwen3_decoder.h"

#include <cmath>

#include "core/fast_ops.h"
#include "core/layers.h"

namespace qwen3_asr {

namespace mx = mlx::core;

// Every key goes through at(), so a missing key throws instead of leaving the default of zero in
// place.
Qwen3DecoderConfig Qwen3DecoderConfig::FromJson(const nlohmann::json& object) {
  Qwen3DecoderConfig config;
  config.num_hidden_layers = object.at("num_hidden_layers").get<std::int32_t>();
  config.num_attention_heads = object.at("num_attention_heads").get<std::int32_t>();
  config.num_key_value_heads = object.at("num_key_value_heads").get<std::int32_t>();
  config.head_dim = object.at("head_dim").get<std::int32_t>();
  config.rms_norm_eps = object.at("rms_norm_eps").get<float>();
  config.rope_theta = object.at("rope_theta").get<float>();
  return config;
}

Qwen3Decoder::Qwen3Decoder(const Checkpoint& checkpoint, std::string prefix,
                           Qwen3DecoderConfig config)
    : checkpoint_(&checkpoint), prefix_(std::move(prefix)), config_(config) {}

mx::array Qwen3Decoder::EmbedTokens(const mx::array& ids) const {
  // A half-precision table stays so at load; its rows are widened here, exactly.
  auto rows = checkpoint_->Embed(ids, prefix_ + ".embed_tokens");
  // Float32 rows are returned as they are, so only half-precision tables add a cast to the graph.
  return rows.dtype() == mx::float32 ? rows : mx::astype(rows, mx::float32);
}

mx::array Qwen3Decoder::Forward(const mx::array& x, std::vector<KVCache>& caches) const {
  mx::array h = x;
  // The caches vector must hold at least num_hidden_layers entries, as NewCaches gives; layer i
  // reads and grows caches[i].
  for (int i = 0; i < config_.num_hidden_layers; ++i) h = Layer(h, i, caches[i]);
  return h;
}

mx::array Qwen3Decoder::Layer(const mx::array& x, int index, KVCache& cache) const {
  const Checkpoint& w = *checkpoint_;
  const std::string s = prefix_ + ".layers." + std::to_string(index);
  const float eps = config_.rms_norm_eps;
  const int heads = config_.num_attention_heads;
  const int kv_heads = config_.num_key_value_heads;
  const int dim = config_.head_dim;
  const int batch = x.shape(0);
  const int length = x.shape(1);

  auto h = w.RmsNorm(x, s + ".input_layernorm", eps);
  auto q = mx::reshape(w.Linear(h, s + ".self_attn.q_proj"), {batch, length, heads, dim});
  q = w.RmsNorm(q, s + ".self_attn.q_norm", eps);
  auto k = mx::reshape(w.Linear(h, s + ".self_attn.k_proj"), {batch, length, kv_heads, dim});
  k = w.RmsNorm(k, s + ".self_attn.k_norm", eps);
  auto v = mx::reshape(w.Linear(h, s + ".self_attn.v_proj"), {batch, length, kv_heads, dim});

  // The new positions are offset .. offset + L - 1, counted before the cache update.
  q = mx::fast::rope(mx::transpose(q, {0, 2, 1, 3}), dim, /*traditional=*/false, config_.rope_theta,
                     /*scale=*/1.0f, cache.offset);
  k = mx::fast::rope(mx::transpose(k, {0, 2, 1, 3}), dim, /*traditional=*/false, config_.rope_theta,
                     /*scale=*/1.0f, cache.offset);
  v = mx::transpose(v, {0, 2, 1, 3});
  // The keys and values hold all positions so far, [B, H_kv, offset + L, D], so attention covers
  // the earlier steps too.
  auto [keys, values] = cache.UpdateAndFetch(k, v);

  // One new token may see every cached position, so it needs no mask. The fused attention
  // serves each key/value head to heads / kv_heads consecutive query heads without repeating.
  const std::string mask = length >= 2 ? "causal" : "";
  // This is 1/sqrt(head_dim); for a head_dim of 128 it is about 0.0884.
  const float scale = static_cast<float>(std::pow(static_cast<double>(dim), -0.5));
  auto a = ScaledDotProductAttention(q, keys, values, scale, mask);
  // The heads are moved back next to the positions and flattened, giving heads * head_dim features
  // per position for o_proj.
  a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {batch, length, -1});
  auto x1 = x + w.Linear(a, s + ".self_attn.o_proj");

  auto h2 = w.RmsNorm(x1, s + ".post_attention_layernorm", eps);
  // SwiGLU: the SiLU of the gate projection scales the up projection elementwise.
  auto m = Silu(w.Linear(h2, s + ".mlp.gate_proj")) * w.Linear(h2, s + ".mlp.up_proj");
  return x1 + w.Linear(m, s + ".mlp.down_proj");
}

mx::array Qwen3Decoder::LastLogits(const mx::array& hidden) const {
  const int batch = hidden.shape(0);
  const int length = hidden.shape(1);
  const int width = hidden.shape(2);
  // The slice keeps a length axis of 1, so only the last position is normed and projected.
  auto last = mx::slice(hidden, {0, length - 1, 0}, {batch, length, width});
  auto normed = checkpoint_->RmsNorm(last, prefix_ + ".norm", config_.rms_norm_eps);
  auto logits = checkpoint_->TiedProjection(normed, prefix_ + ".embed_tokens");
  // The flatten to [vocabulary] holds only for a batch of 1.
  return mx::reshape(logits, {logits.shape(-1)});
}

std::vector<KVCache> Qwen3Decoder::NewCaches() const {
  return std::vector<KVCache>(static_cast<std::size_t>(config_.num_hidden_layers));
}

}  // namespace qwen3_asr
