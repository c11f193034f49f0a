#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "core/checkpoint.h"
#include "models/whisper/config.h"

namespace whisper {

// The self-attention keys and values of one decoder block for the tokens of the current window
// so far, and its cross-attention keys and values of the window's encoder output, each
// [1, heads, length, head width]. All start empty; the first Decode call of a window fills the
// cross entries, and every call appends to the self entries.
struct DecoderLayerCache {
  std::optional<mlx::core::array> self_keys;
  std::optional<mlx::core::array> self_values;
  std::optional<mlx::core::array> cross_keys;
  std::optional<mlx::core::array> cross_values;
};

// One Whisper network (log-mel front end, convolutional encoder with transformer blocks, text
// decoder) loaded from a model directory: config.json and the weights, as sorted *.safetensors
// files (a later file wins a shared name) or, without any, one weights.npz. Immutable after
// construction, all weights evaluated; every operation builds graphs on the default stream.
class WhisperModel {
 public:
  // Loads everything or throws std::runtime_error: the messages of WhisperConfig::Read, "no
  // Whisper weights in <dir>", the .npz reader's, "checkpoint is missing <name>", and refusals
  // naming the tensor for a too small position table, a token embedding whose rows differ from
  // n_vocab or whose width n_text_head does not divide. Half-precision weights other than the
  // products' (layer weights and the token table, which products read as stored) are widened to
  // float32 unless `widen_half_precision` is false (see README, "Model speed").
  explicit WhisperModel(const std::filesystem::path& directory, bool widen_half_precision = true);

  const WhisperConfig& config() const { return config_; }
  // The periodic Hann window [400] and the Slaney mel filters [201, n_mels], float32.
  const mlx::core::array& window() const { return window_; }
  const mlx::core::array& filter_bank() const { return filter_bank_; }

  // The stored tensor; std::runtime_error "checkpoint is missing <name>" when absent.
  const mlx::core::array& Weight(const std::string& name) const;
  // x [..., in] times name.weight [out, in] transposed, plus name.bias when stored.
  mlx::core::array Linear(const mlx::core::array& x, const std::string& name) const;
  // Layer norm over the last axis with name.weight and name.bias, epsilon 1e-5.
  mlx::core::array LayerNorm(const mlx::core::array& x, const std::string& name) const;
  // x [batch, time, channels] through name.weight [out, 3, in] with padding 1, plus name.bias.
  mlx::core::array Conv1d(const mlx::core::array& x, const std::string& name, int stride) const;
  // Multi-head attention of x [B, T, D] over keys and values already split into heads
  // [B, heads, S, D / heads]; `mask` is additive [T, S]. Returns name.out of the result.
  mlx::core::array Attention(const mlx::core::array& x, const mlx::core::array& keys,
                             const mlx::core::array& values, const std::string& name, int heads,
                             const std::optional<mlx::core::array>& mask) const;
  // One pre-norm encoder block on x [1, frames, width].
  mlx::core::array EncoderLayer(const mlx::core::array& x, int index) const;

  // Log-mel features of 16 kHz samples, float32 [1, n / 160, n_mels]: reflect padding by 200,
  // frames every 160 samples, the last frame dropped, log10 clamped to 8 decades below the
  // maximum and mapped by (L + 4) / 4. Fewer than 401 samples are not supported.
  mlx::core::array LogMel(const std::vector<float>& samples) const;
  // The encoder output [1, n / 320, width] of 16 kHz samples (480,000 samples give 1500 frames),
  // evaluated block by block. Fewer than 401 samples are not supported.
  mlx::core::array Encode(const std::vector<float>& samples) const;

  // Logits [n_vocab] of the last of the new tokens [1, n] (int32), `offset` tokens of the window
  // being already in `caches` (n_text_layer entries, updated). Left unevaluated. Positions past
  // n_text_ctx are the caller's to avoid.
  mlx::core::array Decode(const mlx::core::array& tokens, int offset,
                          const mlx::core::array& encoded,
                          std::vector<DecoderLayerCache>& caches) const;
  // One decoder block on x [1, n, width] with the additive causal mask (none for one token).
  mlx::core::array DecoderLayer(const mlx::core::array& x, int index,
                                const mlx::core::array& encoded,
                                const std::optional<mlx::core::array>& mask,
                                DecoderLayerCache& cache) const;

 private:
  WhisperConfig config_;
  mlx::core::array window_;
  mlx::core::array filter_bank_;
  qwen3_asr::Checkpoint weights_;
};

}  // namespace whisper
