#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"

namespace test_support {

// A tiny Parakeet TDT model: the real tensor names in MLX layouts (convolutions channels-last)
// with small widths. The front end keeps the real 16 kHz framing (window 0.025 s, hop 0.01 s,
// FFT 512) with fewer mel bands.
struct ParakeetFixture {
  int features = 16;  // mel bands; 16 -> 8 -> 4 -> 2 through the subsampling
  int subsampling_channels = 4;
  int first_kernel = 3;  // kernel height and width of the first subsampling convolution
  int d_model = 8;
  int n_heads = 2;
  int n_layers = 2;
  int ff_width = 16;  // feed-forward hidden width
  int conv_kernel = 3;
  int pred_hidden = 8;  // embedding and LSTM width
  int pred_rnn_layers = 2;
  int joint_hidden = 8;
  std::vector<std::string> vocabulary = {"\u2581world", "\u2581a.", "b", "<unk>"};
  std::vector<int> durations = {0, 1, 2, 3, 4};
  int max_symbols = 10;
  std::uint64_t seed = 11;
  mlx::core::Dtype dtype = mlx::core::float32;
};

// The config.json of a fixture, with every key a converted checkpoint carries.
nlohmann::json ParakeetConfigJson(const ParakeetFixture& fixture);

// Seeded tensors, evaluated. Norm scales lie near 1 and running variances are positive.
Tensors ParakeetTensors(const ParakeetFixture& fixture);

// Writes config.json and model.safetensors of the fixture into dir.
void WriteParakeetDir(const std::filesystem::path& dir, const ParakeetFixture& fixture);
// The same with the given config.json and tensors.
void WriteParakeetDir(const std::filesystem::path& dir, const nlohmann::json& config,
                      const Tensors& tensors);

// Makes the joint constant: zero output weights and `bias` (vocabulary + 1 + durations values)
// as the output bias, so that every step picks the same token and duration whatever the audio.
void SetConstantJoint(Tensors& tensors, const std::vector<float>& bias);

// Writes a fixture whose constant joint picks `token` (the vocabulary size is the blank) with
// duration index `duration_index` at every step, whatever the audio.
void WriteConstantParakeetDir(const std::filesystem::path& dir, const ParakeetFixture& fixture,
                              int token, int duration_index);

}  // namespace test_support
