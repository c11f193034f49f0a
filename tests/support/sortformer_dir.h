#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/model_dir.h"

namespace test_support {

// A tiny Sortformer: the real tensor names and layouts with small widths. The front end keeps
// the real 16 kHz framing (hop 160, FFT 512, window 400) with fewer mel bands.
struct SortformerFixture {
  int feature_size = 16;  // mel bands; 16 -> 8 -> 4 -> 2 through the subsampling
  int hidden_size = 16;   // conformer width
  int num_hidden_layers = 2;
  int num_attention_heads = 2;
  int intermediate_size = 32;  // conformer feed-forward width
  int conv_kernel_size = 3;    // conformer depthwise kernel
  int subsampling_conv_channels = 4;
  int d_model = 8;  // transformer width
  int encoder_layers = 2;
  int encoder_attention_heads = 2;
  int encoder_ffn_dim = 16;
  int max_source_positions = 1500;  // rows of the position table
  int num_speakers = 4;
  bool attention_bias = true;
  bool k_proj_bias = false;
  // The "modules_config" section; num_speakers and use_aosc are added when absent.
  nlohmann::json modules = nlohmann::json::object();
  std::uint64_t seed = 7;
  mlx::core::Dtype dtype = mlx::core::float32;
};

// The default speaker-cache settings (cache 188, update period 188, 5 silence frames).
SortformerFixture DefaultCacheSortformer();
// A cache of 24 frames refilled 8 at a time with one silence frame per speaker, so that a few
// short feeds run through several compressions; 128 positions.
SortformerFixture SmallCacheSortformer();

// The sectioned config.json of a fixture.
nlohmann::json SortformerConfigJson(const SortformerFixture& fixture);

// Seeded tensors in checkpoint layout (channels-first convolutions, underscore subsampling
// names), evaluated. Norm scales lie near 1 and running variances are positive.
Tensors SortformerTensors(const SortformerFixture& fixture);

// Writes config.json and model.safetensors of the fixture into dir.
void WriteSortformerDir(const std::filesystem::path& dir, const SortformerFixture& fixture);
// The same with the fixture's config.json and the given tensors.
void WriteSortformerDir(const std::filesystem::path& dir, const SortformerFixture& fixture,
                        const Tensors& tensors);

// Makes the speaker head constant: zero weights and `logits` as its bias, so that every frame
// gets sigmoid(logits[k]) for speaker k whatever the audio.
void SetConstantSpeakerHead(Tensors& tensors, const std::vector<float>& logits);

// Runs tests/models/sortformer/features_reference.py with `args` (its task and arguments, without
// the output), saving into `scratch`, and gives the array it saved as float32 values.
std::vector<float> SortformerFeaturesReference(const std::filesystem::path& scratch,
                                               const std::string& args);

}  // namespace test_support
