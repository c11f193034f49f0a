/*
 * Reads and checks the model settings from the parsed config.json and the optional
 * processor_config.json. RequiredInt narrows each integer key to 32 bits. ReadTextConfig and
 * ReadMossConfig then refuse values the network could not run with, throwing std::runtime_error
 * through Refuse with the key's dotted name. ReadMossConfig needs the row count of the embedding
 * table, so it can only run once the weights are loaded.
 */
#include "models/moss/config.h"

#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

namespace moss {

namespace {

void Refuse(const std::string& key, const std::string& what) {
  throw std::runtime_error("config.json " + key + " " + what);
}

}  // namespace

std::int32_t RequiredInt(const nlohmann::json& object, const char* key, const std::string& name) {
  const nlohmann::json& value = object.at(key);
  // Non-negative JSON integers are stored as unsigned by nlohmann::json, so they are checked apart
  // from the signed ones; 3000000000 fails the bound and reaches Refuse. Floats such as 2.0,
  // strings and booleans fall through both branches.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return static_cast<std::int32_t>(value.get<std::uint64_t>());
    }
  } else if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    if (number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(number);
    }
  }
  Refuse(name, "must be an integer that fits 32 bits");
  // Never reached, since Refuse always throws; it only gives the function a return on every path.
  return 0;
}

qwen3_asr::Qwen3DecoderConfig ReadTextConfig(const nlohmann::json& config) {
  const nlohmann::json& text = config.at("text_config");
  const auto layers = RequiredInt(text, "num_hidden_layers", "text_config.num_hidden_layers");
  const auto heads = RequiredInt(text, "num_attention_heads", "text_config.num_attention_heads");
  const auto kv_heads =
      RequiredInt(text, "num_key_value_heads", "text_config.num_key_value_heads");
  const auto head_dim = RequiredInt(text, "head_dim", "text_config.head_dim");
  if (layers < 0) Refuse("text_config.num_hidden_layers", "must not be negative");
  // kv_heads is checked first so that the modulo in the next test never divides by zero.
  if (kv_heads < 1) Refuse("text_config.num_key_value_heads", "must be at least 1");
  // Every key/value head serves the same number of query heads.
  if (heads < 1 || heads % kv_heads != 0) {
    Refuse("text_config.num_attention_heads", "must be a positive multiple of num_key_value_heads");
  }
  // Rotary positions turn pairs of values.
  if (head_dim < 2 || head_dim % 2 != 0) {
    Refuse("text_config.head_dim", "must be a positive even number");
  }
  // The checks above only guard; the returned settings are read again from the same object.
  return qwen3_asr::Qwen3DecoderConfig::FromJson(text);
}

MossConfig ReadMossConfig(const nlohmann::json& config, std::int64_t embedding_rows) {
  const nlohmann::json& audio = config.at("audio_config");
  MossConfig c;
  c.num_mel_bins = RequiredInt(audio, "num_mel_bins", "audio_config.num_mel_bins");
  c.encoder_layers = RequiredInt(audio, "encoder_layers", "audio_config.encoder_layers");
  c.encoder_attention_heads =
      RequiredInt(audio, "encoder_attention_heads", "audio_config.encoder_attention_heads");
  // The epsilon lives in text_config but is kept here because the adaptor's final norm uses it
  // too.
  c.rms_norm_eps = config.at("text_config").at("rms_norm_eps").get<float>();
  c.audio_token_id = RequiredInt(config, "audio_token_id", "audio_token_id");
  c.audio_merge_size = RequiredInt(config, "audio_merge_size", "audio_merge_size");

  if (c.num_mel_bins < 1) Refuse("audio_config.num_mel_bins", "must be at least 1");
  if (c.encoder_layers < 0) Refuse("audio_config.encoder_layers", "must not be negative");
  if (c.encoder_attention_heads < 1) {
    Refuse("audio_config.encoder_attention_heads", "must be at least 1");
  }
  // A window's audio tokens take token count x merge size of its encoder frames: a merge size
  // that does not divide the 1500 frames would ask a full window for more than it has.
  if (c.audio_merge_size < 1 || kEncoderFramesPerWindow % c.audio_merge_size != 0) {
    Refuse("audio_merge_size", "must be a divisor of " + std::to_string(kEncoderFramesPerWindow));
  }
  // The id must be a row of the embedding table; with 1000 rows, only 0 to 999 pass.
  if (c.audio_token_id < 0 || c.audio_token_id >= embedding_rows) {
    Refuse("audio_token_id", "must index the " + std::to_string(embedding_rows) +
                                 " rows of the embedding table");
  }
  return c;
}

ProcessorConfig ReadProcessorConfig(const std::filesystem::path& dir) {
  ProcessorConfig config;
  std::ifstream in(dir / "processor_config.json", std::ios::binary);
  // A missing or unopenable file is not an error: the defaults stand (12.5 tokens per second, a
  // marker every 5 s, markers on).
  if (!in) return config;
  const nlohmann::json root = nlohmann::json::parse(in);
  config.audio_tokens_per_second =
      root.value("audio_tokens_per_second", config.audio_tokens_per_second);
  // Each key replaces its default only when present; a present key of the wrong JSON type throws.
  if (root.contains("time_marker_every_seconds")) {
    config.time_marker_every_seconds =
        root.at("time_marker_every_seconds").get<std::int32_t>();
  }
  config.enable_time_marker = root.value("enable_time_marker", config.enable_time_marker);
  return config;
}

}  // namespace moss
