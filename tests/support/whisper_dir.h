#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"
#include "tests/support/tokenizer_files.h"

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

// A tiny Whisper transcriber directory: the model of `dims` (n_vocab and n_text_ctx replaced),
// a byte-level vocabulary of a few words, Whisper's added tokens after it (end of text, start of
// transcript, "<|en|>", "<|de|>", "<|haw|>", "<|abcd|>", "<|En|>", transcribe, translate, no
// timestamps, three timestamps) and `generation` as generation_config.json. Returns the ids.
//
// With the added tokens as a list (kTokenizerConfigList), whose positions are their ids, the nine
// up to translate come first (ids 0 to 8) and the words after them; no timestamps and the
// timestamps keep the last four ids without an entry anywhere, and "no_timestamps_token_id" is
// added to the generation settings.
struct WhisperTokenIds {
  int end_of_text = 0;
  int start_of_transcript = 0;
  int english = 0;
  int german = 0;
  int hawaiian = 0;
  int transcribe = 0;
  int no_timestamps = 0;
  int first_timestamp = 0;
  int n_vocab = 0;
  int hello = 0;  // the word " hello"; " world", " n't", " ." and " ," follow at +5, +8, +9, +10
};
WhisperTokenIds WriteWhisperTranscriberDir(
    const std::filesystem::path& dir, std::uint64_t seed, const nlohmann::json& generation,
    int n_text_ctx = 448, AddedTokensFile added_tokens = AddedTokensFile::kTokenizerConfig);

}  // namespace test_support
