#include "core/qwen3_asr_model.h"

#include <stdexcept>

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

const nlohmann::json& AudioConfig(const nlohmann::json& config) {
  return config.at("thinker_config").at("audio_config");
}

// The audio-token counts of the prompt assume that every convolution of the audio tower maps a
// length n to (n - 1) div 2 + 1, which holds for a 3 x 3 kernel with stride 2 and padding 1.
// Any other kernel would put a different number of audio rows than pads into every prompt.
void CheckConvolutionKernel(const Checkpoint& checkpoint, const std::string& stem) {
  const mx::array& weight = checkpoint.Weight(stem + ".weight");
  if (weight.ndim() != 4 || weight.shape(1) != 3 || weight.shape(2) != 3) {
    std::string shape;
    for (int axis = 0; axis < static_cast<int>(weight.ndim()); ++axis) {
      shape += (axis ? ", " : "") + std::to_string(weight.shape(axis));
    }
    throw std::runtime_error(stem + ".weight must be [channels out, 3, 3, channels in], got [" +
                             shape + "]");
  }
}

}  // namespace

Qwen3ASR::Qwen3ASR(const std::filesystem::path& directory)
    : Qwen3ASR(ReadJson(directory / "config.json"), directory) {}

Qwen3ASR::Qwen3ASR(const nlohmann::json& config, const std::filesystem::path& directory)
    : checkpoint_(WidenAllButProductWeights(LoadSafetensors(directory), config), config),
      decoder_(checkpoint_, "model",
               Qwen3DecoderConfig::FromJson(config.at("thinker_config").at("text_config"))) {
  const nlohmann::json& audio = AudioConfig(config);
  num_mel_bins_ = audio.at("num_mel_bins").get<std::int32_t>();
  encoder_layers_ = audio.at("encoder_layers").get<std::int32_t>();
  encoder_attention_heads_ = audio.at("encoder_attention_heads").get<std::int32_t>();
  d_model_ = audio.at("d_model").get<std::int32_t>();
  n_window_ = audio.at("n_window").get<std::int32_t>();
  n_window_infer_ = audio.at("n_window_infer").get<std::int32_t>();
  // The chunk plan steps through the frames 2 * n_window at a time.
  if (n_window_ < 1) {
    throw std::runtime_error("audio_config n_window must be at least 1, got " +
                             std::to_string(n_window_));
  }
  for (const char* stem : {"audio_tower.conv2d1", "audio_tower.conv2d2", "audio_tower.conv2d3"}) {
    CheckConvolutionKernel(checkpoint_, stem);
  }
}

mx::array Qwen3ASR::EmbedTokens(const mx::array& ids) const { return decoder_.EmbedTokens(ids); }

mx::array Qwen3ASR::Decode(const mx::array& embeddings, std::vector<KVCache>& caches) const {
  return decoder_.LastLogits(decoder_.Forward(embeddings, caches));
}

std::vector<KVCache> Qwen3ASR::NewCaches() const { return decoder_.NewCaches(); }

}  // namespace qwen3_asr
