#include "models/sortformer/config.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace sortformer {
namespace {

using Json = nlohmann::json;

constexpr std::int32_t kSubsamplingFactor = 8;  // the pre-encoder's three halvings

// A named section, or the root itself when the root has no member of that name: flat
// configurations keep every key at the top level.
const Json& Section(const Json& root, const char* name) {
  if (root.is_object()) {
    auto it = root.find(name);
    if (it != root.end()) return *it;
  }
  return root;
}

// The value of key, or nullptr when absent; a section that is not an object is the JSON
// library's type error, as a lookup with a default would report it.
const Json* Find(const Json& section, const char* key) {
  if (!section.is_object()) {
    throw Json::type_error::create(
        306, std::string("cannot use value() with ") + section.type_name(), &section);
  }
  auto it = section.find(key);
  return it == section.end() ? nullptr : &*it;
}

[[noreturn]] void OutOfRange(const char* key) {
  throw std::runtime_error(std::string("Sortformer config value ") + key +
                           " does not fit a 32-bit integer");
}

// Numbers convert between integer and floating point (a fraction is cut toward zero), true and
// false read as 1 and 0; values outside the 32-bit range are refused rather than wrapped.
void Read(const Json& section, const char* key, std::int32_t& field) {
  const Json* value = Find(section, key);
  if (value == nullptr) return;
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value->is_number_float()) {
    const double truncated = std::trunc(value->get<double>());
    if (!(truncated >= kMin && truncated <= kMax)) OutOfRange(key);
    field = static_cast<std::int32_t>(truncated);
  } else if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(kMax)) OutOfRange(key);
    field = static_cast<std::int32_t>(number);
  } else if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number < kMin || number > kMax) OutOfRange(key);
    field = static_cast<std::int32_t>(number);
  } else {
    field = value->get<std::int32_t>();  // booleans; anything else is a type error
  }
}

void Read(const Json& section, const char* key, float& field) {
  if (const Json* value = Find(section, key)) field = value->get<float>();
}

void Read(const Json& section, const char* key, bool& field) {
  if (const Json* value = Find(section, key)) field = value->get<bool>();
}

void RequirePositive(std::int32_t value, const char* name) {
  if (value <= 0) throw std::runtime_error(std::string("Sortformer ") + name + " must be positive");
}

void RequireNonNegative(std::int32_t value, const char* name) {
  if (value < 0) {
    throw std::runtime_error(std::string("Sortformer ") + name + " must not be negative");
  }
}

void RequireDivides(std::int32_t heads, std::int32_t width, const char* heads_name,
                    const char* width_name) {
  if (width % heads != 0) {
    throw std::runtime_error(std::string("Sortformer ") + heads_name + " must divide " +
                             width_name);
  }
}

// Settings the network divides by, sizes arrays with or loops over: a value outside their range
// has no defined result, so the model is refused at load instead of failing in a feed. The
// front-end settings are checked by the feature extractor that the model builds next.
void Validate(const Config& config) {
  RequirePositive(config.hidden_size, "hidden_size");
  RequireNonNegative(config.num_hidden_layers, "num_hidden_layers");
  RequirePositive(config.num_attention_heads, "num_attention_heads");
  RequireDivides(config.num_attention_heads, config.hidden_size, "num_attention_heads",
                 "hidden_size");
  RequirePositive(config.conv_kernel_size, "conv_kernel_size");
  // A feed always halves three times, so the frame duration must be that of eight.
  if (config.subsampling_factor != kSubsamplingFactor) {
    throw std::runtime_error("Sortformer subsampling_factor must be 8");
  }
  RequirePositive(config.subsampling_conv_channels, "subsampling_conv_channels");
  RequirePositive(config.subsampling_conv_kernel_size, "subsampling_conv_kernel_size");
  RequirePositive(config.subsampling_conv_stride, "subsampling_conv_stride");
  RequirePositive(config.d_model, "d_model");
  RequireNonNegative(config.encoder_layers, "encoder_layers");
  RequirePositive(config.encoder_attention_heads, "encoder_attention_heads");
  RequireDivides(config.encoder_attention_heads, config.d_model, "encoder_attention_heads",
                 "d_model");
  RequirePositive(config.max_source_positions, "max_source_positions");
  const ModulesConfig& modules = config.modules;
  RequirePositive(modules.num_speakers, "num_speakers");
  RequirePositive(modules.chunk_len, "chunk_len");
  RequirePositive(modules.spkcache_len, "spkcache_len");
  RequirePositive(modules.spkcache_update_period, "spkcache_update_period");
  RequireNonNegative(modules.chunk_left_context, "chunk_left_context");
  RequireNonNegative(modules.spkcache_sil_frames_per_spk, "spkcache_sil_frames_per_spk");
  // Samples per encoder frame are a 32-bit product.
  const std::int64_t frame_samples =
      std::int64_t{config.processor.hop_length} * config.subsampling_factor;
  if (frame_samples > std::numeric_limits<std::int32_t>::max()) {
    throw std::runtime_error("Sortformer hop_length times subsampling_factor is too large");
  }
}

}  // namespace

Config LoadConfig(const std::filesystem::path& dir) {
  std::ifstream stream(dir / "config.json", std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read config.json in " + dir.string());
  const Json root = Json::parse(stream, /*cb=*/nullptr, /*allow_exceptions=*/true,
                                /*ignore_comments=*/false);

  Config config;
  Read(root, "num_speakers", config.num_speakers);

  const Json& fc = Section(root, "fc_encoder_config");
  Read(fc, "hidden_size", config.hidden_size);
  Read(fc, "num_hidden_layers", config.num_hidden_layers);
  Read(fc, "num_attention_heads", config.num_attention_heads);
  Read(fc, "intermediate_size", config.intermediate_size);
  Read(fc, "num_mel_bins", config.num_mel_bins);
  Read(fc, "conv_kernel_size", config.conv_kernel_size);
  Read(fc, "subsampling_factor", config.subsampling_factor);
  Read(fc, "subsampling_conv_channels", config.subsampling_conv_channels);
  Read(fc, "subsampling_conv_kernel_size", config.subsampling_conv_kernel_size);
  Read(fc, "subsampling_conv_stride", config.subsampling_conv_stride);
  Read(fc, "attention_bias", config.attention_bias);
  Read(fc, "scale_input", config.scale_input);

  const Json& tf = Section(root, "tf_encoder_config");
  Read(tf, "d_model", config.d_model);
  Read(tf, "encoder_layers", config.encoder_layers);
  Read(tf, "encoder_attention_heads", config.encoder_attention_heads);
  Read(tf, "encoder_ffn_dim", config.encoder_ffn_dim);
  Read(tf, "layer_norm_eps", config.layer_norm_eps);
  Read(tf, "max_source_positions", config.max_source_positions);
  Read(tf, "k_proj_bias", config.k_proj_bias);

  const Json& modules_section = Section(root, "modules_config");
  ModulesConfig& modules = config.modules;
  Read(modules_section, "num_speakers", modules.num_speakers);
  Read(modules_section, "fc_d_model", modules.fc_d_model);
  Read(modules_section, "tf_d_model", modules.tf_d_model);
  Read(modules_section, "subsampling_factor", modules.subsampling_factor);
  Read(modules_section, "chunk_len", modules.chunk_len);
  Read(modules_section, "fifo_len", modules.fifo_len);
  Read(modules_section, "spkcache_len", modules.spkcache_len);
  Read(modules_section, "spkcache_update_period", modules.spkcache_update_period);
  Read(modules_section, "chunk_left_context", modules.chunk_left_context);
  Read(modules_section, "chunk_right_context", modules.chunk_right_context);
  Read(modules_section, "spkcache_sil_frames_per_spk", modules.spkcache_sil_frames_per_spk);
  Read(modules_section, "pred_score_threshold", modules.pred_score_threshold);
  Read(modules_section, "max_index", modules.max_index);
  Read(modules_section, "scores_boost_latest", modules.scores_boost_latest);
  Read(modules_section, "sil_threshold", modules.sil_threshold);
  Read(modules_section, "strong_boost_rate", modules.strong_boost_rate);
  Read(modules_section, "weak_boost_rate", modules.weak_boost_rate);
  Read(modules_section, "min_pos_scores_rate", modules.min_pos_scores_rate);
  Read(modules_section, "use_aosc", modules.use_aosc);

  const Json& processor_section = Section(root, "processor_config");
  ProcessorConfig& processor = config.processor;
  Read(processor_section, "feature_size", processor.feature_size);
  Read(processor_section, "sampling_rate", processor.sampling_rate);
  Read(processor_section, "hop_length", processor.hop_length);
  Read(processor_section, "n_fft", processor.n_fft);
  Read(processor_section, "win_length", processor.win_length);
  Read(processor_section, "preemphasis", processor.preemphasis);

  if (!modules.use_aosc) {
    throw std::runtime_error("only Sortformer checkpoints with use_aosc are supported");
  }
  Validate(config);
  return config;
}

}  // namespace sortformer
