#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qwen3_asr {

// The byte-level BPE tokenizer of a Qwen-family model directory: "vocab.json", "merges.txt" and
// the added tokens of "tokenizer_config.json" (its "added_tokens_decoder", an object keyed by
// decimal ids or a list whose indices are the ids) or else the "added_tokens" of
// "tokenizer.json". Immutable once built; every const member may run on several threads at once.
class Tokenizer {
 public:
  struct AddedToken {
    std::string content;  // exact text, matched byte for byte before normalisation
    std::int32_t id = 0;
    bool special = false;
  };

  // One stretch of a text that a caller assembles from its own template and a client's input.
  // Added-token strings inside a client span are ordinary text and never become added tokens.
  struct TextSpan {
    std::string_view text;
    bool from_client = false;
  };

  // Token ids lie in [0, kMaxTokenIds); a directory with other ids is refused.
  static constexpr std::int64_t kMaxTokenIds = std::int64_t{1} << 22;

  // Reads the tokenizer files of `model_dir`. Throws std::runtime_error naming the file when one
  // cannot be read or holds an unusable id; JSON errors of the reader pass through.
  explicit Tokenizer(const std::filesystem::path& model_dir);
  ~Tokenizer();
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Ids of UTF-8 text. Every added-token string in it becomes that token's id.
  std::vector<std::int32_t> Encode(std::string_view text) const;

  // Ids of the concatenated spans. Only added-token strings lying wholly inside a span that is
  // not from the client become added tokens, and ordinary text never yields an added token's id.
  // For text without added-token strings the ids equal Encode of the concatenation.
  std::vector<std::int32_t> EncodeSpans(const std::vector<TextSpan>& spans) const;

  // UTF-8 text of the ids; with skip_special, special added tokens are left out. Unknown ids are
  // skipped and ill-formed byte sequences become U+FFFD.
  std::string Decode(const std::vector<std::int32_t>& ids, bool skip_special) const;

  // Id of the first added token whose content is exactly `content`, or -1.
  std::int32_t AddedTokenId(std::string_view content) const;

  // The added tokens in the order the files list them.
  const std::vector<AddedToken>& added_tokens() const { return added_tokens_; }

 private:
  struct Pcre2Regex;
  struct WordScratch;

  // A stretch [begin, end) of the text being encoded, and whether added tokens may match in it.
  struct Segment {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool added_tokens_match = true;
  };

  // What merging a pair of symbols gives: the merge's rank and the joined symbol. A slot of the
  // merge table holds one symbol pair (left in the high half) or kNoPair.
  struct Merge {
    std::int32_t rank = 0;
    std::int32_t symbol = 0;
  };
  static constexpr std::uint64_t kNoPair = ~std::uint64_t{0};
  struct MergeSlot {
    std::uint64_t pair = kNoPair;
    Merge merge;
  };

  std::vector<std::int32_t> EncodeSegments(std::string_view text,
                                           const std::vector<Segment>& segments,
                                           bool may_yield_added) const;
  // Index of the longest added token (the first in list order among equals) at byte `p` that
  // ends by `limit`, or -1.
  std::int64_t MatchAddedToken(std::string_view text, std::size_t p, std::size_t limit) const;
  // Text without added tokens: normalise, split and merge each piece.
  void EncodeOrdinary(std::string_view text, bool may_yield_added,
                      std::vector<std::int32_t>& ids) const;
  // The bytes of one piece to ids by byte-pair merging of their byte-level symbols in rank order.
  void EncodeWord(std::string_view piece, bool may_yield_added, WordScratch& scratch,
                  std::vector<std::int32_t>& ids) const;
  // The merge of a symbol pair, or nullptr; AddMerge keeps the first merge given for a pair.
  const Merge* FindMerge(std::uint64_t pair) const;
  void AddMerge(std::uint64_t pair, Merge merge);

  // Byte-level strings that merging can reach are numbered as symbols: the 256 byte characters
  // first (symbol = byte value), then the parts and results of the merges.
  std::vector<std::string> id_texts_;
  // The merges of "merges.txt" by symbol pair: open addressing over a power-of-two table, so a
  // lookup in the merge loop costs one multiplication and usually one probe.
  std::vector<MergeSlot> merge_ranks_;
  std::vector<std::int32_t> symbol_ids_;  // vocabulary id of each symbol, -1 when it has none
  std::vector<AddedToken> added_tokens_;
  std::unordered_map<std::int32_t, std::size_t> added_index_;
  std::unique_ptr<Pcre2Regex> split_pattern_;
  // Indices of the added tokens by the first byte of their content, in list order.
  std::vector<std::vector<std::size_t>> added_by_first_byte_;
};

}  // namespace qwen3_asr
