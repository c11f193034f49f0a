#pragma once

#include <cstdint>
#include <filesystem>

namespace cohere_stt {

// The ten integers of a Cohere config.json: the "encoder" section, then the decoder's
// "transf_decoder"."config_dict".
struct CohereConfig {
  std::int32_t d_model = 0;              // encoder width
  std::int32_t n_heads = 0;              // encoder attention heads
  std::int32_t n_layers = 0;             // encoder layers
  std::int32_t conv_kernel_size = 0;     // depthwise kernel of each encoder layer
  std::int32_t pos_emb_max_len = 0;      // encoder frames the stored position table covers
  std::int32_t feat_in = 0;              // mel bands
  std::int32_t hidden_size = 0;          // decoder width
  std::int32_t num_attention_heads = 0;  // decoder heads
  std::int32_t num_layers = 0;           // decoder layers
  std::int32_t max_sequence_length = 0;  // decoder positions, and the default token budget
};

// Reads dir / "config.json". Throws std::runtime_error "cannot read config.json in <dir>" when it
// cannot be opened, "quantized Cohere checkpoints are not served" when it names a quantization
// ("quantization" or "quantization_config", whatever the value), and a message naming the key
// when a head count is not positive (the head size divides by it). Missing keys and values of
// the wrong type raise the JSON library's own errors.
CohereConfig LoadConfig(const std::filesystem::path& dir);

}  // namespace cohere_stt
