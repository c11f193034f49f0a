#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/model_dir.h"
#include "tests/support/sentencepiece_model.h"

namespace test_support {

// A tiny SenseVoice: the real tensor names and layouts with small widths, and the real 16 kHz
// framing (25 ms Hamming window, 10 ms hop). Feature frames are lfr_m * n_mels wide.
struct SenseVoiceFixture {
  int n_mels = 8;
  int lfr_m = 3;
  int lfr_n = 2;
  int output_size = 16;  // model width
  int attention_heads = 2;
  int linear_units = 32;  // feed-forward width
  int num_blocks = 3;     // "encoders0" and num_blocks - 1 "encoders" layers
  int tp_blocks = 1;
  int kernel_size = 5;
  int sanm_shift = 0;
  int vocab_size = 32;
  int embed_rows = 16;
  bool cmvn = false;        // writes am.mvn with seeded statistics
  int constant_token = -1;  // >= 0: a zero CTC weight and a one-hot bias there, so that every
                            // row's best id is this one whatever the audio
  std::vector<SentencePieceEntry> pieces;  // empty: GeneratedPieces(vocab_size)
  std::uint64_t seed = 11;
  mlx::core::Dtype dtype = mlx::core::float32;

  int input_size() const { return lfr_m * n_mels; }
};

// The fixture with the real front-end widths: 80 mel bands stacked 7 at a time every 6 frames
// (560 values per feature frame).
SenseVoiceFixture RealFrontEndSenseVoice();

// A model whose every output row has its best id at `token`, with the real vocabulary size
// (25,055) so that every tag id exists: 24885 gives language "en", text "w24885".
SenseVoiceFixture ConstantTokenSenseVoice(int token);

// vocab_size pieces: "<unk>" (the CTC blank, id 0), the control pieces "<s>" and "</s>", then
// "▁w3", "▁w4", ... (the word-start mark, then "w" and the id).
std::vector<SentencePieceEntry> GeneratedPieces(int vocab_size);

// The config.json of a fixture.
nlohmann::json SenseVoiceConfigJson(const SenseVoiceFixture& fixture);

// Seeded tensors in checkpoint layout ([D, 1, kernel] memory kernels), evaluated. Norm scales lie
// near 1; the constant-token head replaces the CTC head when the fixture asks for it.
Tensors SenseVoiceTensors(const SenseVoiceFixture& fixture);

// Seeded CMVN statistics of input_size values each: shifts near -8, scales near 0.25.
std::vector<float> CmvnShift(const SenseVoiceFixture& fixture);
std::vector<float> CmvnScale(const SenseVoiceFixture& fixture);

// The text of a Kaldi "am.mvn" file holding those statistics.
std::string AmMvnText(const std::vector<float>& shift, const std::vector<float>& scale);

// Writes config.json, model.safetensors, tokens.model and, with cmvn, am.mvn into dir.
void WriteSenseVoiceDir(const std::filesystem::path& dir, const SenseVoiceFixture& fixture);
// The same with the fixture's config.json and the given tensors.
void WriteSenseVoiceDir(const std::filesystem::path& dir, const SenseVoiceFixture& fixture,
                        const Tensors& tensors);

}  // namespace test_support
