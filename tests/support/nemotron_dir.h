#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"

namespace test_support {

// A tiny cache-aware Nemotron model: the real tensor names in MLX layouts (convolutions
// channels-last) with small widths and no encoder biases. The front end keeps the real 16 kHz
// framing (window 0.025 s, hop 0.01 s, FFT 512) with fewer mel bands.
struct NemotronFixture {
  int features = 16;  // mel bands; 16 -> 9 -> 5 -> 3 through the subsampling
  int subsampling_channels = 4;
  int d_model = 8;
  int n_heads = 2;
  int n_layers = 2;
  int ff_width = 16;  // feed-forward hidden width
  int conv_kernel = 3;
  int left_context = 4;   // encoder frames of attention history
  int right_context = 1;  // the default step is right_context + 1 encoder frames
  int num_prompts = 3;
  std::map<std::string, int> prompts = {{"en-US", 0}, {"de-DE", 1}, {"fr-FR", 2}};
  std::string default_language = "en-US";
  int prompt_hidden = 12;
  int pred_hidden = 8;  // embedding and LSTM width
  int pred_rnn_layers = 2;
  int joint_hidden = 8;
  std::vector<std::string> vocabulary = {"<unk>", "\u2581Hello", "\u2581world", ".", "a", "<en-US>"};
  std::optional<int> max_symbols;  // absent: the key is left out
  std::uint64_t seed = 7;
  mlx::core::Dtype dtype = mlx::core::float32;
};

// The config.json of a fixture, with the keys a converted checkpoint carries.
nlohmann::json NemotronConfigJson(const NemotronFixture& fixture);

// Seeded tensors, evaluated, in the fixture's type.
Tensors NemotronTensors(const NemotronFixture& fixture);

// Writes config.json and the fixture's tensors into dir, in `shards` safetensors files.
void WriteNemotronDir(const std::filesystem::path& dir, const NemotronFixture& fixture,
                      int shards = 1);
void WriteNemotronDir(const std::filesystem::path& dir, const nlohmann::json& config,
                      const Tensors& tensors, int shards = 1);

// Makes the joint ignore its inputs and always pick `id` (the vocabulary size is the blank).
void ForceJointOutput(Tensors& tensors, int vocabulary_size, int id);

// Writes the fixture with a joint that always picks `id` (ForceJointOutput) into dir; the keys
// of `preprocessor` replace those of the configuration's "preprocessor".
void WriteForcedNemotron(const std::filesystem::path& dir, const NemotronFixture& fixture, int id,
                         const nlohmann::json& preprocessor = nlohmann::json::object());

// Preprocessor keys of a slow clock: 4 samples a second and a hop of 400 samples, so a day is
// 345,600 samples and an encoder frame lasts 800 s (no realtime step is a whole frame).
nlohmann::json SlowNemotronClock();

// Makes the decoder ignore the encoder and follow the last emitted token through `successors`:
// after token k comes successors[k] (the vocabulary size meaning blank), and `first` comes before
// any token. Needs pred_hidden and joint_hidden of at least the vocabulary size: embeddings are
// one-hot, the LSTM gates saturate so each layer's hidden state is a scaled copy of its input,
// and the joint reads it through the identity.
void FollowSuccessors(Tensors& tensors, const NemotronFixture& fixture,
                      const std::vector<int>& successors, int first);

}  // namespace test_support
