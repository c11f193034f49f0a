#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "core/checkpoint.h"
#include "core/qwen3_decoder.h"
#include "core/transcription_types.h"

namespace qwen3_asr {

// The Qwen3-ASR network: an audio encoder (the audio tower) that turns a log-mel spectrogram
// into audio embeddings, and the Qwen3 text decoder that the transcriber drives. Loaded once
// from a model directory ("config.json" and every *.safetensors file), immutable afterwards.
// The decoder points into the model's own checkpoint, so a model is never copied or moved.
class Qwen3ASR {
 public:
  // Reads directory / "config.json" and loads the directory's weights.
  explicit Qwen3ASR(const std::filesystem::path& directory);
  // Loads the directory's weights with an already-read configuration. Refuses (runtime_error)
  // convolutions whose kernel is not 3 x 3: the audio-token counts assume that each one maps a
  // length n to (n - 1) div 2 + 1.
  Qwen3ASR(const nlohmann::json& config, const std::filesystem::path& directory);
  Qwen3ASR(const Qwen3ASR&) = delete;
  Qwen3ASR& operator=(const Qwen3ASR&) = delete;

  // Log-mel [n_mels, frames] -> audio embeddings [tokens, hidden]; tokens is the sum over
  // chunks of ConvOutputFrames (kReference) or AppTokenCount (kTavuApp) of each chunk's frames.
  mlx::core::array EncodeAudio(const mlx::core::array& mel, AudioLayout layout) const;

  // Integer ids [B, L] -> decoder input embeddings [B, L, hidden].
  mlx::core::array EmbedTokens(const mlx::core::array& ids) const;

  // Runs the decoder over embeddings [1, L, hidden], appending to the caches, and returns the
  // logits [vocabulary] of the last position.
  mlx::core::array Decode(const mlx::core::array& embeddings, std::vector<KVCache>& caches) const;

  // One empty cache per decoder layer.
  std::vector<KVCache> NewCaches() const;

  // Stride-2, padding-1 convolution of channels-last input [N, H, W, C_in] with stem's weight
  // [C_out, kh, kw, C_in], plus its bias.
  mlx::core::array Conv2d(const mlx::core::array& x, const std::string& stem) const;

  // One transformer layer of the audio tower over [B, T, d_model]; attention spans all of T.
  mlx::core::array AudioEncoderLayer(const mlx::core::array& x, int index) const;

  const Qwen3Decoder& decoder() const { return decoder_; }
  const Checkpoint& checkpoint() const { return checkpoint_; }

 private:
  // Transformer layers over the rows [tokens, d_model] in attention windows; windows of one
  // length run as one batch.
  mlx::core::array EncodeWindows(const mlx::core::array& rows,
                                 const std::vector<std::int32_t>& window_sizes) const;

  std::int32_t num_mel_bins_ = 0;
  std::int32_t encoder_layers_ = 0;
  std::int32_t encoder_attention_heads_ = 0;
  std::int32_t d_model_ = 0;
  std::int32_t n_window_ = 0;
  std::int32_t n_window_infer_ = 0;
  Checkpoint checkpoint_;
  Qwen3Decoder decoder_;
};

}  // namespace qwen3_asr
