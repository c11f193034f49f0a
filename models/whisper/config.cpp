#include "models/whisper/config.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace whisper {

namespace {

// A 30-second window gives 1500 encoder frames, each of which needs a position.
constexpr int kWindowFrames = 1500;

void CheckPositive(const char* key, int value) {
  if (value < 1) {
    throw std::runtime_error("config.json " + std::string(key) + " must be at least 1, got " +
                             std::to_string(value));
  }
}

void CheckHeads(const char* heads_key, int heads, const char* width_key, int width) {
  if (heads < 1 || width % heads != 0) {
    throw std::runtime_error("config.json " + std::string(heads_key) + " must divide " +
                             width_key + " (" + std::to_string(width) + "), got " +
                             std::to_string(heads));
  }
}

}  // namespace

WhisperConfig WhisperConfig::Read(const std::filesystem::path& directory) {
  std::ifstream in(directory / "config.json");
  if (!in) throw std::runtime_error("cannot read config.json in " + directory.string());
  const auto json = nlohmann::json::parse(in);
  if (json.is_object() && json.contains("quantization")) {
    throw std::runtime_error("quantized Whisper checkpoints are not served");
  }
  WhisperConfig config;
  config.n_mels = json.at("n_mels").get<int>();
  config.n_audio_ctx = json.at("n_audio_ctx").get<int>();
  config.n_audio_state = json.at("n_audio_state").get<int>();
  config.n_audio_head = json.at("n_audio_head").get<int>();
  config.n_audio_layer = json.at("n_audio_layer").get<int>();
  config.n_vocab = json.at("n_vocab").get<int>();
  config.n_text_ctx = json.at("n_text_ctx").get<int>();
  config.n_text_head = json.at("n_text_head").get<int>();
  config.n_text_layer = json.at("n_text_layer").get<int>();

  // Widths, head counts and position counts size the arrays the model builds at load and at
  // every step, and block counts the layers run and the decoder's caches; none may be zero or
  // negative.
  CheckPositive("n_audio_state", config.n_audio_state);
  CheckHeads("n_audio_head", config.n_audio_head, "n_audio_state", config.n_audio_state);
  CheckPositive("n_text_head", config.n_text_head);
  CheckPositive("n_text_ctx", config.n_text_ctx);
  CheckPositive("n_mels", config.n_mels);
  CheckPositive("n_audio_layer", config.n_audio_layer);
  CheckPositive("n_text_layer", config.n_text_layer);
  if (config.n_audio_ctx < kWindowFrames) {
    throw std::runtime_error("config.json n_audio_ctx must be at least 1500, got " +
                             std::to_string(config.n_audio_ctx));
  }
  return config;
}

}  // namespace whisper
