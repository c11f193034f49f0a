#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct AddedTokenEntry {
  std::string content;
  std::int32_t id = 0;
  bool special = true;
};

// The contents of a byte-level BPE tokenizer's files.
struct TokenizerFiles {
  std::vector<std::pair<std::string, std::int32_t>> vocab;  // byte-level symbol text and its id
  std::vector<std::string> merges;                          // "left right", in rank order
  std::vector<AddedTokenEntry> added_tokens;                // in the order the file lists them
};

// Where WriteTokenizerFiles puts the added tokens.
enum class AddedTokensFile {
  kTokenizerConfig,  // "added_tokens_decoder" of tokenizer_config.json, keyed by id
  kTokenizerConfigList,  // the same as a list; the added ids must be 0, 1, 2, ... in order
  kTokenizerJson,    // "added_tokens" of tokenizer.json; the configuration has no decoder entry
};

// The byte-level spelling of bytes: each byte as the printable character that stands for it.
std::string ByteLevelText(std::string_view bytes);

// A byte-level vocabulary: the 256 byte symbols with the byte's value as id, then one symbol per
// merge learned from `corpus` (at most `merge_count`, only pairs seen at least twice). Words are
// cut roughly as the tokenizer's split pattern cuts them, so the merges apply to real pieces.
TokenizerFiles TrainByteLevelTokenizer(std::string_view corpus, int merge_count);

// The markers of a Qwen3-ASR prompt numbered from `first_id`: "<|endoftext|>", "<|im_start|>",
// "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>" (special) and "<asr_text>"
// (not special).
std::vector<AddedTokenEntry> QwenAddedTokens(std::int32_t first_id);

// A byte-level vocabulary for fixtures whose tokens are whole words: the 256 byte symbols (id =
// byte value), then every prefix that the left-to-right merges of each word (byte-level
// spelling, "Ġ" for a space) pass through, the word itself last, each text once. No added tokens.
TokenizerFiles WordVocabulary(const std::vector<std::string>& words);

// A small tokenizer for model tests: trained on a short English corpus with the prompt words
// ("system", "user", "assistant", "language English"), Qwen markers right after the vocabulary.
TokenizerFiles SmallQwenTokenizer();

// Writes vocab.json, merges.txt (with a "#version" first line) and tokenizer_config.json into
// `dir`, and tokenizer.json when the added tokens go there.
void WriteTokenizerFiles(const std::filesystem::path& dir, const TokenizerFiles& files,
                         AddedTokensFile where = AddedTokensFile::kTokenizerConfig);

// Seeded text of about `bytes` bytes mixing English-like and accented words, decomposed accents,
// digits, punctuation, CJK, emoji, tabs, line feeds and CRLF.
std::string MixedText(std::size_t bytes, std::uint32_t seed);

}  // namespace test_support
