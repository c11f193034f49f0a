/*
 * Reads config.json from a model directory into a CohereConfig: encoder sizes from "encoder" and
 * decoder sizes from "transf_decoder"."config_dict". It refuses quantized checkpoints and head
 * counts that are not positive. A missing key or a value that does not convert throws from
 * nlohmann's at or get.
 */
#include "models/cohere_stt/config.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace cohere_stt {
namespace {

using Json = nlohmann::json;

void RequirePositive(std::int32_t value, const char* key) {
  // Zero fails as well as negatives; the message names the key and the value, so an n_heads of 0
  // reports "got 0".
  if (value <= 0) {
    throw std::runtime_error(std::string("Cohere config \"") + key + "\" must be positive, got " +
                             std::to_string(value));
  }
}

}  // namespace

CohereConfig LoadConfig(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "config.json";
  // A folder opens like a file on Linux and then reads as empty; it is refused like a missing one.
  std::error_code ignored;
  std::ifstream in(file, std::ios::binary);
  if (!in || std::filesystem::is_directory(file, ignored)) {
    throw std::runtime_error("cannot read config.json in " + dir.string());
  }
  // With allow_exceptions set, malformed JSON throws a parse error instead of yielding a discarded
  // value, and comments are rejected.
  const Json value = Json::parse(in, /*cb=*/nullptr, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  // The quantization check runs only on an object; any other value fails at the next at call
  // instead.
  if (value.is_object() &&
      (value.contains("quantization") || value.contains("quantization_config"))) {
    throw std::runtime_error("quantized Cohere checkpoints are not served");
  }
  const Json& encoder = value.at("encoder");
  const Json& decoder = value.at("transf_decoder").at("config_dict");
  CohereConfig config;
  config.d_model = encoder.at("d_model").get<std::int32_t>();
  config.n_heads = encoder.at("n_heads").get<std::int32_t>();
  config.n_layers = encoder.at("n_layers").get<std::int32_t>();
  config.conv_kernel_size = encoder.at("conv_kernel_size").get<std::int32_t>();
  config.pos_emb_max_len = encoder.at("pos_emb_max_len").get<std::int32_t>();
  config.feat_in = encoder.at("feat_in").get<std::int32_t>();
  config.hidden_size = decoder.at("hidden_size").get<std::int32_t>();
  config.num_attention_heads = decoder.at("num_attention_heads").get<std::int32_t>();
  config.num_layers = decoder.at("num_layers").get<std::int32_t>();
  config.max_sequence_length = decoder.at("max_sequence_length").get<std::int32_t>();
  // Only the two head counts are range-checked; the other sizes are stored as read.
  RequirePositive(config.n_heads, "n_heads");
  RequirePositive(config.num_attention_heads, "num_attention_heads");
  return config;
}

}  // namespace cohere_stt
