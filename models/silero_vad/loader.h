#pragma once

#include <mlx/mlx.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "models/silero_vad/config.h"

namespace silero_vad {

using WeightMap = std::unordered_map<std::string, mlx::core::array>;

// A one-dimensional convolution laid out for one matrix product per output frame: the stored
// weight [out, width, in] as a contiguous [width * in, out] matrix (tap after tap), and the bias.
struct ConvWeights {
  mlx::core::array matrix;
  std::optional<mlx::core::array> bias;  // [out]; none for the STFT
  int width = 1;
};

// The tensors the forward pass reads, as float32.
struct Weights {
  ConvWeights stft_conv;  // 1 input channel to 2 cutoff (or more) channels, no bias
  ConvWeights conv1;      // input: cutoff channels
  ConvWeights conv2;
  ConvWeights conv3;
  ConvWeights conv4;
  mlx::core::array lstm_wx_t;  // lstm.Wx transposed: [channels of conv4, 4H], gates i, f, g, o
  mlx::core::array lstm_wh;    // [4H, H]
  mlx::core::array lstm_bias;  // [4H], the LSTM's only bias
  ConvWeights final_conv;      // H channels to 1
};

// Every tensor of dir's "*.safetensors" files whose name starts with "vad_16k.", under its name
// without that prefix; files are read in path order and a later file wins a shared name.
// Unevaluated.
WeightMap LoadBranchTensors(const std::filesystem::path& dir);

// Picks the 14 tensors of the network (std::runtime_error "Silero VAD checkpoint is missing
// <name>" for the first one absent) and checks that their shapes fit each other and `config`
// and that a 576-sample window leaves at least one frame after every layer, so that no chunk can
// fail or read out of bounds later. Unevaluated.
Weights BindWeights(const WeightMap& tensors, const Config& config);

}  // namespace silero_vad
