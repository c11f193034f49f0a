#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/model_dir.h"

namespace test_support {

// A tiny Cohere encoder-decoder: the real tensor names with small widths. The front end keeps
// the real framing (hop 160, FFT 512, window 400) with fewer mel bands.
struct CohereFixture {
  int feat_in = 16;  // mel bands; 16 -> 8 -> 4 -> 2 through the subsampling
  int subsampling_channels = 4;
  int d_model = 8;  // encoder width
  int n_heads = 2;
  int n_layers = 2;
  int ff_expansion = 2;  // feed-forward width = ff_expansion * width (encoder and decoder)
  int conv_kernel_size = 3;
  int pos_emb_max_len = 16;  // pieces of 1.28 s and more build their own table
  int hidden_size = 8;       // decoder width
  int num_attention_heads = 2;
  int num_layers = 2;
  int max_sequence_length = 12;
  int vocabulary = 0;  // token-table and lm_head rows; 0: one per piece of CoherePieces()
  // The checkpoint's own layout: channels-first convolutions, "encoder.subsampling.conv.<n>"
  // names and the tensors the loader drops. Otherwise MLX's layout and names, as a converted
  // checkpoint stores them; both hold the same values.
  bool checkpoint_layout = true;
  // Leaves out the bias of every other linear layer (the fused cross-attention projection
  // always has one).
  bool some_biases = false;
  std::uint64_t seed = 11;
  mlx::core::Dtype dtype = mlx::core::float32;
};

// The pieces of the fixture's vocabulary, by id: "<unk>", the special tokens of a Cohere prompt
// ("<|endoftext|>" is id 1), "<|en|>", "<|fr|>", "▁hi" and three byte pieces.
const std::vector<std::string>& CoherePieces();
// The id of a piece of CoherePieces(); throws std::out_of_range for another text.
int CohereTokenId(const std::string& piece);

// The config.json of a fixture.
nlohmann::json CohereConfigJson(const CohereFixture& fixture);

// Seeded tensors in the fixture's layout, evaluated; one token-table row per piece. Norm scales
// lie near 1 and running variances are positive.
Tensors CohereTensors(const CohereFixture& fixture);

// Writes config.json, model.safetensors, tokenizer.model (the pieces of CoherePieces(): unknown,
// control, normal and byte pieces) and tokenizer_config.json (ids 0 to 11 as added tokens) into
// dir.
void WriteCohereDir(const std::filesystem::path& dir, const CohereFixture& fixture);
// The same with the given tensors.
void WriteCohereDir(const std::filesystem::path& dir, const CohereFixture& fixture,
                    const Tensors& tensors);

// Rewrites dir's tokenizer_config.json without the added token `piece`: a prompt then leaves
// that token out and is one id shorter, which a model of constant logits shows as one more
// generated token.
void DropAddedToken(const std::filesystem::path& dir, const std::string& piece);

// Makes the vocabulary projection constant: zero "lm_head.weight" and `logits` (one per piece)
// as "lm_head.bias", so every step scores the tokens alike whatever the audio and the prompt.
void SetConstantLogits(Tensors& tensors, const std::vector<float>& logits);

}  // namespace test_support
