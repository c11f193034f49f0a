#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "core/checkpoint.h"

namespace qwen3_asr {

// Shape of a Qwen3 text decoder. The hidden size is not here: the checkpoint's tensors give it.
struct Qwen3DecoderConfig {
  std::int32_t num_hidden_layers = 0;
  std::int32_t num_attention_heads = 0;  // query heads per layer
  std::int32_t num_key_value_heads = 0;  // key/value heads; divides the query heads
  std::int32_t head_dim = 0;
  float rms_norm_eps = 0.0f;
  float rope_theta = 0.0f;

  // Reads the six keys (all required) from a decoder's JSON object, for Qwen3-ASR
  // "thinker_config"."text_config". A missing key raises the JSON library's out-of-range error.
  static Qwen3DecoderConfig FromJson(const nlohmann::json& object);
};

// Keys and values of one decoder layer. The buffers grow in blocks of kCacheGrowthStep
// positions; positions at and after `offset` hold zeros. Default-constructed: empty.
struct KVCache {
  static constexpr std::int32_t kCacheGrowthStep = 256;

  std::optional<mlx::core::array> keys;    // [B, H_kv, capacity, D]
  std::optional<mlx::core::array> values;  // [B, H_kv, capacity, D]
  std::int32_t offset = 0;                 // positions filled

  // Stores keys and values [B, H_kv, L, D] at the offset, advances it by L and returns
  // everything cached so far, each [B, H_kv, offset, D].
  std::pair<mlx::core::array, mlx::core::array> UpdateAndFetch(const mlx::core::array& new_keys,
                                                               const mlx::core::array& new_values);
};

// The Qwen3 text decoder: pre-norm layers with grouped-query attention, per-head query/key RMS
// norms, rotary positions and a SwiGLU block; the output layer is tied to the input embedding.
// Reads every weight from the checkpoint under `prefix`; builds lazy graphs only.
class Qwen3Decoder {
 public:
  // Keeps a pointer to the checkpoint, which must outlive the decoder. Reads no tensor.
  Qwen3Decoder(const Checkpoint& checkpoint, std::string prefix, Qwen3DecoderConfig config);

  // Integer ids [B, L] -> embeddings [B, L, hidden].
  mlx::core::array EmbedTokens(const mlx::core::array& ids) const;

  // Runs every layer over hidden states [B, L, hidden], layer i with caches[i], appending the L
  // new positions to each cache. Returns [B, L, hidden] before the final norm.
  mlx::core::array Forward(const mlx::core::array& x, std::vector<KVCache>& caches) const;

  // One decoder layer over [B, L, hidden].
  mlx::core::array Layer(const mlx::core::array& x, int index, KVCache& cache) const;

  // Logits [vocabulary] of the last position of hidden states [1, L, hidden].
  mlx::core::array LastLogits(const mlx::core::array& hidden) const;

  // One empty cache per layer, for one decoding run.
  std::vector<KVCache> NewCaches() const;

  const Qwen3DecoderConfig& config() const { return config_; }

 private:
  const Checkpoint* checkpoint_;
  std::string prefix_;
  Qwen3DecoderConfig config_;
};

}  // namespace qwen3_asr
