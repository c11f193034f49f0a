#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/qwen3_decoder.h"

namespace moss {

inline constexpr int kSampleRate = 16000;
// One 30-second window of the audio encoder, and the samples of one encoder frame after the
// stride-2 convolution (3000 mel frames of 160 samples become 1500 frames).
inline constexpr int kWindowSamples = 480000;
inline constexpr int kSamplesPerEncoderFrame = 320;
inline constexpr int kEncoderFramesPerWindow = kWindowSamples / kSamplesPerEncoderFrame;

// The audio settings of config.json.
struct MossConfig {
  std::int32_t num_mel_bins = 0;             // "audio_config"."num_mel_bins"
  std::int32_t encoder_layers = 0;           // "audio_config"."encoder_layers"
  std::int32_t encoder_attention_heads = 0;  // "audio_config"."encoder_attention_heads"
  float rms_norm_eps = 0.0f;                 // "text_config"."rms_norm_eps", also the adaptor's
  std::int32_t audio_token_id = 0;           // the "<|audio_pad|>" placeholder id
  std::int32_t audio_merge_size = 0;         // encoder frames per audio token
};

// The decoder settings of "text_config". Integer keys must be integers that fit an int; layer
// and head counts that the decoder cannot run with are refused (std::runtime_error naming the
// key). A missing key raises the JSON library's out-of-range error.
qwen3_asr::Qwen3DecoderConfig ReadTextConfig(const nlohmann::json& config);

// The audio settings, all required, checked against the model: `embedding_rows` is the
// decoder's vocabulary, which the placeholder id must index. Values that could not run (a merge
// size below 1 or not dividing the 1500 frames of a window, no mel bins, no heads) are refused
// with std::runtime_error naming the key.
MossConfig ReadMossConfig(const nlohmann::json& config, std::int64_t embedding_rows);

// The optional "processor_config.json": the rhythm of the time markers in the audio span.
struct ProcessorConfig {
  float audio_tokens_per_second = 12.5f;
  std::int32_t time_marker_every_seconds = 5;
  bool enable_time_marker = true;
};

// Reads dir / "processor_config.json" when it can be opened; otherwise the defaults. Each key
// present replaces its default; JSON syntax and type errors pass through.
ProcessorConfig ReadProcessorConfig(const std::filesystem::path& dir);

// An integer key of `object` that must fit an int: the JSON library's out-of-range error when
// missing, std::runtime_error "<name> must be an integer" otherwise.
std::int32_t RequiredInt(const nlohmann::json& object, const char* key, const std::string& name);

}  // namespace moss
