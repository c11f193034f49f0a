#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"
#include "tests/support/tokenizer_files.h"

namespace test_support {

// Shapes of a Qwen3-ASR directory. The defaults make a tiny model whose every linear layer can
// be quantized with groups of 64.
struct Qwen3AsrSizes {
  int vocabulary = 0;  // embedding rows; 0: just the fixture tokenizer's ids
  int hidden = 64;
  int layers = 2;
  int heads = 4;
  int kv_heads = 2;
  int head_dim = 16;
  int intermediate = 128;
  int encoder_layers = 2;
  int encoder_heads = 4;
  int d_model = 64;
  int encoder_ffn = 128;
  int conv_channels = 4;
  int conv_kernel = 3;
  int n_window = 50;
  int n_window_infer = 800;
};

enum class Qwen3AsrStorage { kPlain, kQuantized4Bit, kTwoShards };

// The fixture tokenizer: ids 0-255 are the bytes (byte-level text), then a few whole words
// ("Ġhello", "language", ...) with the merges that build them, then the added tokens
// ("<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
// "<|audio_pad|>", "<asr_text>"). Token texts are byte-level: "Ġ" is a space, "Ċ" a line feed.
int Qwen3AsrTokenId(const std::string& token_text);
int Qwen3AsrTokenCount();

// Writes vocab.json, merges.txt and tokenizer_config.json; added tokens named in `omit` are
// left out.
void WriteQwen3AsrTokenizer(const std::filesystem::path& dir,
                            const std::vector<std::string>& omit = {});

// config.json of a Qwen3-ASR directory of these sizes (no "quantization" entry).
nlohmann::json Qwen3AsrConfig(const Qwen3AsrSizes& sizes);

// The shapes of Qwen3-ASR-0.6B: a 28-layer decoder of width 1024 (16 query and 8 key/value heads
// of 128, MLP 3072, vocabulary 151,936) and a 24-layer audio encoder of width 1024.
Qwen3AsrSizes Qwen3Asr06BSizes();

// Zeroes the embedding rows of "<|im_end|>" and "<|endoftext|>" (evaluated): with the tied
// output their logit is 0, which greedy decoding of random weights does not pick, so a
// transcription decodes exactly its token budget.
void SilenceStopTokens(Tensors& tensors, const Qwen3AsrSizes& sizes);

// Seeded random weights under the real tensor names, in the given type.
Tensors RandomQwen3AsrTensors(const Qwen3AsrSizes& sizes, std::uint64_t seed,
                              mlx::core::Dtype dtype = mlx::core::float32);

// Writes config.json and the weights, quantizing every linear layer and the embedding to 4 bits
// or splitting the tensors over two shards as asked. The tokenizer is written separately.
void WriteQwen3AsrWeights(const std::filesystem::path& dir, const Qwen3AsrSizes& sizes,
                          Tensors tensors, Qwen3AsrStorage storage);

// A whole random directory: tokenizer, config.json and weights.
void WriteRandomQwen3Asr(const std::filesystem::path& dir, const Qwen3AsrSizes& sizes = {},
                         Qwen3AsrStorage storage = Qwen3AsrStorage::kPlain, std::uint64_t seed = 1);

// Appends the stems of the linear layers of a Qwen3 decoder's layers under decoder_prefix and of
// Whisper-style encoder layers under encoder_prefix, as a 4-bit checkpoint quantizes them.
void AddLinearStems(std::vector<std::string>& stems, const std::string& decoder_prefix,
                    int decoder_layers, int encoder_layers, const std::string& encoder_prefix);

// The tensors of a one-layer Qwen3 decoder under `prefix` (hidden size = vocabulary, one head
// of head_dim) whose greedy next token depends on the current token alone: token t is followed
// by successors[t], any other token by `fallback`. One-hot embeddings, zero attention output, a
// feed-forward block that moves row t to row successors[t].
Tensors SuccessorDecoderTensors(const std::string& prefix, int vocabulary,
                                const std::map<int, int>& successors, int fallback,
                                int head_dim = 8);

// A directory whose greedy answer is known in advance: a one-layer decoder with one-hot
// embeddings, no attention output and a feed-forward block that sends token t to
// successors[t]; tokens without an entry are followed by "<|im_end|>". Only the last token
// decides the next one, so the answer is the chain of successors from the prompt's last token.
// The audio tower is random and has no effect on the answer.
void WriteDeterministicQwen3Asr(const std::filesystem::path& dir,
                                const std::map<std::string, std::string>& successors);

// Successors that answer every prompt with "language English<asr_text> hello world hi there la!":
// the realtime session and server tests cut and join this one answer.
inline const std::map<std::string, std::string> kHelloWorldSuccessors = {
    {"Ċ", "language"},       {"language", "ĠEnglish"}, {"ĠEnglish", "<asr_text>"},
    {"<asr_text>", "Ġhello"}, {"Ġhello", "Ġworld"},    {"Ġworld", "Ġhi"},
    {"Ġhi", "Ġthere"},       {"Ġthere", "Ġla"},        {"Ġla", "!"}};

}  // namespace test_support
