#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"

namespace test_support {

// The sizes of a tiny Silero VAD network. The defaults give 18 frames per chunk, so the LSTM
// runs several steps per chunk and the output is a true mean over frames.
struct SileroVadDims {
  int cutoff = 9;                    // frequency bins; the STFT yields 2 x cutoff channels
  int stft_width = 16;               // STFT kernel width in samples
  int hop = 8;                       // STFT stride
  int pad = 4;                       // reflected samples on the right of each window
  int channels[4] = {12, 8, 8, 10};  // outputs of conv1 .. conv4
  int conv_width = 3;
  int hidden = 8;  // LSTM units; the gates are 4 x hidden
};

// Seeded random tensors with the real names under the prefix "vad_16k.", channels last.
Tensors SileroVadTensors(std::uint64_t seed, const SileroVadDims& dims = {});

// The matching config.json: the 16 kHz branch and no timestamp options.
nlohmann::json SileroVadConfig(const SileroVadDims& dims = {});

// Writes config.json and model.safetensors into `dir` (created).
void WriteSileroVadDir(const std::filesystem::path& dir, std::uint64_t seed,
                       const SileroVadDims& dims = {});

// A tiny model whose every chunk has the probability sigmoid(final_bias), whatever the audio:
// the final convolution's weight is zero. +20 finds speech everywhere, -20 nowhere.
void WriteConstantSileroVadDir(const std::filesystem::path& dir, float final_bias);

}  // namespace test_support
