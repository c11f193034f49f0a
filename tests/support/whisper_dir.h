#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"

namespace test_support {

// The sizes of a tiny Whisper network. The encoder keeps the 1500 positions a 30-second window
// needs; everything else is small.
struct WhisperDims {
  int n_mels = 8;
  int n_audio_ctx = 1500;
  int n_audio_state = 16;
  int n_audio_head = 2;
  int n_audio_layer = 2;
  int n_vocab = 40;
  int n_text_ctx = 24;
  int n_text_head = 4;
  int n_text_layer = 2;
};

// Seeded random float32 tensors with the real names: convolutions [out, 3, in], linear layers
// [out, in] with biases except the attention keys, layer norms near 1, and both position tables.
Tensors WhisperTensors(std::uint64_t seed, const WhisperDims& dims = {});

// The matching config.json.
nlohmann::json WhisperConfig(const WhisperDims& dims = {});

// How a fixture stores its weights.
enum class WhisperWeights { kSafetensors, kNpz };

// Writes config.json and the tensors as model.safetensors or as weights.npz (stored .npy
// members) into `dir` (created).
void WriteWhisperDir(const std::filesystem::path& dir, std::uint64_t seed,
                     const WhisperDims& dims = {},
                     WhisperWeights format = WhisperWeights::kSafetensors);

// The tensors as an .npz archive of float32 .npy members.
void WriteNpz(const std::filesystem::path& file, const Tensors& tensors);

}  // namespace test_support
