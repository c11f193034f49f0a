#pragma once

#include <cstdint>
#include <filesystem>

#include "models/sortformer/features.h"

namespace sortformer {

// The streaming and speaker-cache settings ("modules_config"). Lengths are in encoder frames.
struct ModulesConfig {
  std::int32_t num_speakers = 4;        // speaker slots of the probabilities and the cache quota
  std::int32_t fc_d_model = 512;        // kept only
  std::int32_t tf_d_model = 192;        // kept only
  std::int32_t subsampling_factor = 8;  // kept only
  std::int32_t chunk_len = 188;         // largest piece the command-line tool feeds
  std::int32_t fifo_len = 0;            // kept only; the FIFO limit is a per-stream option
  std::int32_t spkcache_len = 188;      // length of the compressed speaker cache
  std::int32_t spkcache_update_period = 188;     // most frames moved from the FIFO per feed
  std::int32_t chunk_left_context = 1;           // FIFO frames repeated before each feed
  std::int32_t chunk_right_context = 1;          // kept only
  std::int32_t spkcache_sil_frames_per_spk = 5;  // silence entries per speaker after compression
  float pred_score_threshold = 1e-6f;            // floor of p and 1 - p before the logarithm
  std::int32_t max_index = 10000;                // marks a disabled compression choice
  float scores_boost_latest = 0.5f;              // bonus of frames newer than the compressed cache
  float sil_threshold = 0.1f;                    // a frame is silent below this probability sum
  float strong_boost_rate = 0.3f;                // share of the quota that gets the strong bonus
  float weak_boost_rate = 0.7f;                  // share of the quota that gets the weak bonus
  float min_pos_scores_rate = 0.5f;  // share of positive frames that excludes a speaker's others
  bool use_aosc = false;             // must be true: only that cache rule is implemented
};

// The Sortformer configuration; every default is what an absent key gives.
struct Config {
  std::int32_t num_speakers = 4;  // kept only
  // FastConformer encoder ("fc_encoder_config").
  std::int32_t hidden_size = 512;
  std::int32_t num_hidden_layers = 18;
  std::int32_t num_attention_heads = 8;
  std::int32_t intermediate_size = 2048;  // kept only
  std::int32_t num_mel_bins = 80;         // kept only; the feature count is "feature_size"
  std::int32_t conv_kernel_size = 9;
  std::int32_t subsampling_factor = 8;  // sets the frame duration only; must be 8
  std::int32_t subsampling_conv_channels = 256;
  std::int32_t subsampling_conv_kernel_size = 3;
  std::int32_t subsampling_conv_stride = 2;
  bool attention_bias = true;  // conformer q, k, v and output projections carry biases
  bool scale_input = true;     // conformer input times sqrt(hidden_size)
  // Transformer encoder ("tf_encoder_config").
  std::int32_t d_model = 192;
  std::int32_t encoder_layers = 18;
  std::int32_t encoder_attention_heads = 8;
  std::int32_t encoder_ffn_dim = 768;  // kept only
  float layer_norm_eps = 1e-5f;
  std::int32_t max_source_positions = 1500;  // rows of the position table the encoder may use
  bool k_proj_bias = false;                  // the transformer key projection carries a bias
  ModulesConfig modules;
  ProcessorConfig processor;
};

// Reads dir / "config.json". Each section ("fc_encoder_config", "tf_encoder_config",
// "modules_config", "processor_config") falls back to the root when the root lacks it. Throws
// std::runtime_error when the file cannot be read, use_aosc is not set, the encoder's
// subsampling_factor is not 8, or a value would leave the network undefined; JSON syntax and type
// errors come from the JSON library.
Config LoadConfig(const std::filesystem::path& dir);

}  // namespace sortformer
