/*
 * Loads a byte-level BPE tokenizer from a model directory and turns ids back into text. The
 * constructor reads the vocabulary ids, numbers byte-level strings as symbols starting with the
 * 256 byte characters, and fills an open-addressing merge table from merges.txt. It then gathers
 * the added tokens from tokenizer_config.json or tokenizer.json, builds the id-to-text,
 * symbol-to-id and added-token indexes, and compiles the split pattern used for encoding. Tables()
 * holds the byte-level mapping for the whole process, and Decode maps each id's text through it
 * back to raw bytes.
 */
#include "core/tokenizer.h"

#include <algorithm>
#include <bit>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/tokenizer_internal.h"
#include "core/unicode.h"

namespace qwen3_asr {

using tokenizer_internal::CharLength;
using tokenizer_internal::PairKey;
using tokenizer_internal::Tables;
namespace {

using json = nlohmann::json;

// Pieces: contractions, words with one leading non-letter, single digits, punctuation runs with
// their line breaks, line-break runs, and white space (a run before a word leaves its last
// character to that word).
constexpr const char* kSplitPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// The whole file is read in binary; a directory is refused explicitly instead of leaving it to the
// stream open, and bad() after the copy catches a failure partway through the read.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path))
    throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return buffer.str();
}

// `written` is the id as it appeared in the file, so the message shows the original text even when
// the value was clamped before the check.
void CheckIdRange(std::int64_t id, const std::string& written, const std::filesystem::path& file) {
  if (id < 0 || id >= Tokenizer::kMaxTokenIds) {
    throw std::runtime_error("token id " + written + " in " + file.string() +
                             " is out of range [0, " + std::to_string(Tokenizer::kMaxTokenIds) +
                             ")");
  }
}

// A JSON token id. Text and other non-numbers raise the JSON reader's own type error.
std::int32_t JsonTokenId(const json& value, const std::filesystem::path& file) {
  if (value.is_boolean() || value.is_number_float()) {
    throw std::runtime_error("token id " + value.dump() + " in " + file.string() +
                             " is not a whole number");
  }
  std::int64_t id = 0;
  // Unsigned values are clamped before the signed cast so an id such as 2^64-1 cannot wrap to a
  // negative number; the clamped value still fails CheckIdRange.
  if (value.is_number_unsigned()) {
    id = static_cast<std::int64_t>(
        std::min<std::uint64_t>(value.get<std::uint64_t>(), Tokenizer::kMaxTokenIds));
  } else {
    id = value.get<std::int64_t>();
  }
  CheckIdRange(id, value.dump(), file);
  return static_cast<std::int32_t>(id);
}

// A key of "added_tokens_decoder": the id in decimal digits.
std::int32_t KeyTokenId(const std::string& key, const std::filesystem::path& file) {
  const bool negative = !key.empty() && key[0] == '-';
  const std::string digits = key.substr(negative ? 1 : 0);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("added token key \"" + key + "\" in " + file.string() +
                                " is not a decimal id");
  }
  std::int64_t id = 0;
  // Clamping at every digit keeps a long digit string from overflowing: "99999999999999999999"
  // stops at 4194304 and is rejected. A negative key is rejected by the range check, except "-0",
  // which yields id 0.
  for (char c : digits) {
    id = std::min<std::int64_t>(id * 10 + (c - '0'), Tokenizer::kMaxTokenIds);
  }
  CheckIdRange(negative ? -id : id, key, file);
  return static_cast<std::int32_t>(id);
}

// table_size must be a power of two for the mask to act as a modulo; the constructor sizes
// merge_ranks_ with bit_ceil.
std::size_t SlotOf(std::uint64_t pair, std::size_t table_size) {
  // Fibonacci hashing: the top bits of the product spread neighbouring pairs apart.
  return static_cast<std::size_t>((pair * 0x9E3779B97F4A7C15ULL) >> 32) & (table_size - 1);
}

}  // namespace

const tokenizer_internal::ByteLevelTables& tokenizer_internal::Tables() {
  // A function-local static's initializer runs only once, even when first calls arrive
  // concurrently, so every caller sees the same tables.
  static const ByteLevelTables tables = [] {
    ByteLevelTables t;
    std::uint32_t next_spare = 0x100;
    for (std::uint32_t b = 0; b < 256; ++b) {
      // Non-printing bytes take U+0100 onward in byte order: byte 0x00 becomes U+0100, and the
      // space 0x20, the 33rd such byte, becomes U+0120.
      const bool prints = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      const std::uint32_t code_point = prints ? b : next_spare++;
      t.byte_text[b] = unicode::EncodeUtf8(code_point);
      t.byte_of[code_point] = static_cast<std::uint8_t>(b);
    }
    return t;
  }();
  return tables;
}

Tokenizer::Tokenizer(const std::filesystem::path& model_dir) {
  const auto vocab_path = model_dir / "vocab.json";
  const json vocab = json::parse(ReadFile(vocab_path));
  std::vector<std::pair<std::string_view, std::int32_t>> vocabulary;
  // One past the highest id among the vocabulary and the added tokens; it sizes id_texts_ so every
  // id can index it directly.
  std::int64_t id_count = 0;
  for (const auto& [text, value] : vocab.get_ref<const json::object_t&>()) {
    const std::int32_t id = JsonTokenId(value, vocab_path);
    // The views point into the parsed `vocab`, which lives until the end of the constructor, where
    // id_texts_ copies them.
    vocabulary.emplace_back(text, id);
    id_count = std::max<std::int64_t>(id_count, id + 1);
  }

  // A merge line is the left symbol, a space and the right symbol. Byte-level symbols hold no
  // space, so a line without exactly one space can never match; it still takes its rank.
  std::unordered_map<std::string, std::int32_t> symbols;
  // Returns the number already given to a known string or assigns the next one; the size is read
  // before emplace runs, and emplace leaves the map unchanged on a duplicate.
  auto intern = [&](std::string text) {
    return symbols.emplace(std::move(text), static_cast<std::int32_t>(symbols.size()))
        .first->second;
  };
  // Interning the 256 byte characters first makes their symbol numbers equal the byte values,
  // which EncodeWord relies on for its starting symbols.
  for (const std::string& text : Tables().byte_text) intern(text);
  const auto merges_path = model_dir / "merges.txt";
  const std::string merges = ReadFile(merges_path);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < merges.size();) {
    std::size_t stop = merges.find('\n', start);
    if (stop == std::string::npos) stop = merges.size();
    const std::string_view line(merges.data() + start, stop - start);
    start = stop + 1;
    // Empty lines and "#version" headers take no rank, so ranks count the remaining lines from 0.
    if (!line.empty() && !line.starts_with("#version")) lines.push_back(line);
  }
  // Ranks are stored as int32_t, hence the cap.
  if (lines.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::runtime_error("too many merges in " + merges_path.string());
  }
  // At most half of the table is in use.
  merge_ranks_.resize(std::bit_ceil(std::max<std::size_t>(16, 2 * lines.size())));
  for (std::size_t rank = 0; rank < lines.size(); ++rank) {
    const std::string_view line = lines[rank];
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos) {
      continue;
    }
    const std::string left(line.substr(0, space));
    const std::string right(line.substr(space + 1));
    const std::int32_t left_symbol = intern(left);
    const std::int32_t right_symbol = intern(right);
    // A repeated line keeps the rank of its first occurrence.
    AddMerge(PairKey(left_symbol, right_symbol),
             Merge{static_cast<std::int32_t>(rank), intern(left + right)});
  }

  const auto config_path = model_dir / "tokenizer_config.json";
  const json config = json::parse(ReadFile(config_path));
  // Also raises id_count, so an added token whose id lies beyond the vocabulary still gets a slot
  // in id_texts_.
  auto add = [&](std::int32_t id, std::string content, bool special) {
    // An empty content would match everywhere without consuming text; such a token is dropped.
    if (content.empty()) return;
    added_tokens_.push_back({std::move(content), id, special});
    id_count = std::max<std::int64_t>(id_count, id + 1);
  };
  // added_tokens_decoder in the config takes precedence; tokenizer.json is read only when the
  // config lacks it.
  if (config.is_object() && config.contains("added_tokens_decoder")) {
    const json& decoder = config.at("added_tokens_decoder");
    if (decoder.is_array()) {
      // The list form: an entry's id is its index.
      for (std::size_t i = 0; i < decoder.size(); ++i) {
        CheckIdRange(static_cast<std::int64_t>(i), std::to_string(i), config_path);
        add(static_cast<std::int32_t>(i), decoder[i].at("content").get<std::string>(),
            decoder[i].at("special").get<bool>());
      }
    } else {
      // The JSON object keeps its keys sorted, so entries come in sorted order of the id texts.
      for (const auto& [key, entry] : decoder.get_ref<const json::object_t&>()) {
        add(KeyTokenId(key, config_path), entry.at("content").get<std::string>(),
            entry.at("special").get<bool>());
      }
    }
  } else {
    const auto tokenizer_path = model_dir / "tokenizer.json";
    const json tokenizer = json::parse(ReadFile(tokenizer_path));
    for (const json& entry : tokenizer.at("added_tokens").get_ref<const json::array_t&>()) {
      add(JsonTokenId(entry.at("id"), tokenizer_path), entry.at("content").get<std::string>(),
          entry.at("special").get<bool>());
    }
  }

  // Slots for added-token ids that are not in the vocabulary stay empty; Decode checks
  // added_index_ first, so it never reads those slots for such ids.
  id_texts_.resize(static_cast<std::size_t>(id_count));
  symbol_ids_.assign(symbols.size(), -1);
  for (const auto& [text, id] : vocabulary) {
    id_texts_[static_cast<std::size_t>(id)] = text;
    // Only vocabulary strings that are also symbols get a symbol id; the other entries can be
    // decoded but are never produced by merging.
    const auto symbol = symbols.find(std::string(text));
    if (symbol != symbols.end()) symbol_ids_[static_cast<std::size_t>(symbol->second)] = id;
  }
  added_by_first_byte_.resize(256);
  for (std::size_t i = 0; i < added_tokens_.size(); ++i) {
    // A later added token with the same id overwrites this entry, so Decode uses the last listed
    // token for that id.
    added_index_[added_tokens_[i].id] = i;
    // add drops empty contents, so content[0] exists here.
    added_by_first_byte_[static_cast<unsigned char>(added_tokens_[i].content[0])].push_back(i);
  }

  int error = 0;
  PCRE2_SIZE error_offset = 0;
  split_pattern_ = std::make_unique<Pcre2Regex>();
  split_pattern_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kSplitPattern), PCRE2_ZERO_TERMINATED,
                    PCRE2_UTF | PCRE2_UCP, &error, &error_offset, /*ccontext=*/nullptr);
  if (split_pattern_->code == nullptr) {
    throw std::runtime_error("cannot compile the Qwen2 split pattern");
  }
}

Tokenizer::~Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;

// Linear probing from the hashed slot until the pair or an empty slot is found; the loop ends
// because the table is never full.
const Tokenizer::Merge* Tokenizer::FindMerge(std::uint64_t pair) const {
  const std::size_t mask = merge_ranks_.size() - 1;
  for (std::size_t slot = SlotOf(pair, merge_ranks_.size());; slot = (slot + 1) & mask) {
    const MergeSlot& entry = merge_ranks_[slot];
    if (entry.pair == pair) return &entry.merge;
    if (entry.pair == kNoPair) return nullptr;
  }
}

void Tokenizer::AddMerge(std::uint64_t pair, Merge merge) {
  const std::size_t mask = merge_ranks_.size() - 1;
  for (std::size_t slot = SlotOf(pair, merge_ranks_.size());; slot = (slot + 1) & mask) {
    MergeSlot& entry = merge_ranks_[slot];
    // Returning on a pair already present keeps the first rank when a merge line repeats.
    if (entry.pair == pair) return;
    if (entry.pair == kNoPair) {
      entry = {pair, merge};
      return;
    }
  }
}

// Raw bytes from all ids are joined before the UTF-8 repair, so a character split across two
// tokens decodes whole rather than as two replacement characters.
std::string Tokenizer::Decode(const std::vector<std::int32_t>& ids, bool skip_special) const {
  const auto& tables = Tables();
  std::string bytes;
  std::string token_bytes;
  for (std::int32_t id : ids) {
    std::string_view text;
    const auto added = added_index_.find(id);
    if (added != added_index_.end()) {
      const AddedToken& token = added_tokens_[added->second];
      if (skip_special && token.special) continue;
      text = token.content;
    } else {
      if (id < 0 || static_cast<std::size_t>(id) >= id_texts_.size()) continue;
      text = id_texts_[static_cast<std::size_t>(id)];
    }
    // Back to bytes through the byte-level table; a text with any character outside the
    // table (an added token's plain letters, say) is taken as it stands.
    token_bytes.clear();
    bool mapped = true;
    for (std::size_t p = 0; p < text.size() && mapped;) {
      const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + p;
      const std::size_t length = CharLength(s[0]);
      // A longer character, or one cut short by the end of the text, cannot be a table character,
      // so the text is used as it stands.
      if (length > 3 || p + length > text.size()) {
        mapped = false;  // the table's characters all lie below U+0800
        break;
      }
      std::uint32_t code_point =
          length == 1   ? s[0]
          : length == 2 ? ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu)
                        : ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
      const auto byte = tables.byte_of.find(code_point);
      if (byte == tables.byte_of.end()) {
        mapped = false;
        break;
      }
      token_bytes += static_cast<char>(byte->second);
      p += length;
    }
    // For example, "Ġhi" (U+0120 followed by ASCII) maps back to the bytes " hi".
    bytes += mapped ? std::string_view(token_bytes) : text;
  }
  return unicode::ReplaceInvalidUtf8(bytes);
}

std::int32_t Tokenizer::AddedTokenId(std::string_view content) const {
  // A linear scan in list order, so among added tokens with the same content the first listed
  // wins.
  for (const AddedToken& token : added_tokens_) {
    if (token.content == content) return token.id;
  }
  return -1;
}

}  // namespace qwen3_asr
