#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace whisper {

// The nine dimensions of a Whisper network, from the model directory's config.json.
struct WhisperConfig {
  int n_mels = 0;         // mel bands of the front end
  int n_audio_ctx = 0;    // encoder positions (1500 for a 30 s window)
  int n_audio_state = 0;  // encoder width
  int n_audio_head = 0;   // encoder attention heads
  int n_audio_layer = 0;  // encoder blocks
  int n_vocab = 0;        // vocabulary size
  int n_text_ctx = 0;     // decoder positions
  int n_text_head = 0;    // decoder attention heads
  int n_text_layer = 0;   // decoder blocks

  // Reads directory/config.json. Throws std::runtime_error "cannot read config.json in <dir>",
  // "quantized Whisper checkpoints are not served" (any "quantization" key), or a message naming
  // the key for an n_audio_state, head count, n_text_ctx, n_mels or layer count below 1, an
  // n_audio_head that does not divide n_audio_state or n_audio_ctx below 1500; the JSON library's
  // errors for a missing or non-numeric key.
  // (The decoder's width is its token embedding's; the model checks n_text_head against it.)
  static WhisperConfig Read(const std::filesystem::path& directory);
};

}  // namespace whisper
