#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"

namespace test_support {

// Shapes of a MOSS directory. The defaults make a tiny model whose every linear layer can be
// quantized with groups of 64.
struct MossSizes {
  int vocabulary = 0;  // embedding rows; 0: just the fixture tokenizer's ids
  int hidden = 64;
  int layers = 2;
  int heads = 4;
  int kv_heads = 2;
  int head_dim = 16;
  int intermediate = 128;
  int mel_bins = 128;
  int encoder_layers = 2;
  int encoder_heads = 4;
  int d_model = 64;
  int encoder_ffn = 128;
  int positions = 1500;  // rows of the learned encoder positions
  int merge = 4;
  int adaptor_hidden = 128;
};

enum class MossStorage { kPlain, kQuantized4Bit, kTwoShards };

// The fixture tokenizer: ids 0-255 are the bytes (so every digit is one token), then whole
// words and time tags ("[0.00]", "[S01]", "Ġhello", ...) with the merges that build them, then
// the Qwen markers ("<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>",
// "<|audio_end|>", "<|audio_pad|>", "<asr_text>"). Token texts are byte-level: "Ġ" is a space,
// "Ċ" a line feed.
int MossTokenId(const std::string& token_text);
int MossTokenCount();

// Writes vocab.json, merges.txt and tokenizer_config.json; added tokens named in `omit` are
// left out.
void WriteMossTokenizer(const std::filesystem::path& dir, const std::vector<std::string>& omit = {});

// config.json of a MOSS directory of these sizes (no "quantization" entry).
nlohmann::json MossConfig(const MossSizes& sizes);

// Seeded random weights under the real tensor names, in the given type; the convolution
// kernels are stored [out, in, kernel] as a checkpoint holds them.
Tensors RandomMossTensors(const MossSizes& sizes, std::uint64_t seed,
                          mlx::core::Dtype dtype = mlx::core::float32);

// The stems of every linear layer (the embedding table included), as a 4-bit checkpoint
// quantizes them.
std::vector<std::string> MossLinearStems(const MossSizes& sizes);

// Writes `config` and the weights, quantizing every linear layer and the embedding to 4 bits or
// splitting the tensors over two shards as asked. The tokenizer is written separately.
void WriteMossWeights(const std::filesystem::path& dir, const MossSizes& sizes,
                      nlohmann::json config, Tensors tensors, MossStorage storage);

// A whole random directory: tokenizer, config.json and weights.
void WriteRandomMoss(const std::filesystem::path& dir, const MossSizes& sizes = {},
                     MossStorage storage = MossStorage::kPlain, std::uint64_t seed = 1);

// A directory whose greedy answer is known in advance: the successor decoder of
// SuccessorDecoderTensors (qwen3_asr_dir.h) over the fixture vocabulary, after a random audio
// encoder that has no effect on the answer. Token t is followed by successors[t], any other
// token by "<|im_end|>"; the answer is the chain from the prompt's last token ("Ċ" in the
// default template).
void WriteDeterministicMoss(const std::filesystem::path& dir,
                            const std::map<std::string, std::string>& successors);

// Successors that answer the default template with two segments:
// "[0.00][S01] hello world[1.20][1.5][S02] hi there[2.00]" (10 tokens).
inline const std::map<std::string, std::string> kTaggedSuccessors = {
    {"Ċ", "[0.00]"},     {"[0.00]", "[S01]"}, {"[S01]", "Ġhello"}, {"Ġhello", "Ġworld"},
    {"Ġworld", "[1.20]"}, {"[1.20]", "[1.5]"}, {"[1.5]", "[S02]"},  {"[S02]", "Ġhi"},
    {"Ġhi", "Ġthere"},    {"Ġthere", "[2.00]"}};

}  // namespace test_support
