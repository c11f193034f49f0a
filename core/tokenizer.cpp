#include "core/tokenizer.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <tuple>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <nlohmann/json.hpp>

#include "core/unicode.h"

namespace qwen3_asr {

struct Tokenizer::Pcre2Regex {
  pcre2_code* code = nullptr;
  ~Pcre2Regex() { pcre2_code_free(code); }
};

namespace {

using json = nlohmann::json;

// Pieces: contractions, words with one leading non-letter, single digits, punctuation runs with
// their line breaks, line-break runs, and white space (a run before a word leaves its last
// character to that word).
constexpr const char* kSplitPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// Each byte as a printable character: bytes that print stand for themselves, the other 68
// follow from U+0100 on in byte order.
struct ByteLevelTables {
  std::array<std::string, 256> byte_text;
  std::unordered_map<std::uint32_t, std::uint8_t> byte_of;
};

std::string Utf8(std::uint32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

const ByteLevelTables& Tables() {
  static const ByteLevelTables tables = [] {
    ByteLevelTables t;
    std::uint32_t next_spare = 0x100;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const bool prints = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      const std::uint32_t code_point = prints ? b : next_spare++;
      t.byte_text[b] = Utf8(code_point);
      t.byte_of[code_point] = static_cast<std::uint8_t>(b);
    }
    return t;
  }();
  return tables;
}

// Byte length of the UTF-8 character whose lead byte is `lead`.
std::size_t CharLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  return 4;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path))
    throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return buffer.str();
}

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
  for (char c : digits) {
    id = std::min<std::int64_t>(id * 10 + (c - '0'), Tokenizer::kMaxTokenIds);
  }
  CheckIdRange(negative ? -id : id, key, file);
  return static_cast<std::int32_t>(id);
}

// Symbols of one piece being merged: a list of byte ranges of the piece, linked in order.
struct Symbol {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;  // index of the following symbol; the count when last
  std::size_t prev = 0;  // index of the preceding symbol; the count when first
  bool alive = true;
};

// A candidate merge of the symbol at `left` with its successor, valid while both still span
// [left begin, middle) and [middle, end).
struct Candidate {
  std::int32_t rank = 0;
  std::size_t left = 0;
  std::size_t middle = 0;
  std::size_t end = 0;
  bool operator>(const Candidate& other) const {
    return std::tie(rank, left) > std::tie(other.rank, other.left);
  }
};

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& model_dir) {
  const auto vocab_path = model_dir / "vocab.json";
  const json vocab = json::parse(ReadFile(vocab_path));
  std::int64_t id_count = 0;
  for (const auto& [text, value] : vocab.get_ref<const json::object_t&>()) {
    const std::int32_t id = JsonTokenId(value, vocab_path);
    vocabulary_[text] = id;
    id_count = std::max<std::int64_t>(id_count, id + 1);
  }

  const std::string merges = ReadFile(model_dir / "merges.txt");
  std::int32_t rank = 0;
  for (std::size_t start = 0; start < merges.size();) {
    std::size_t stop = merges.find('\n', start);
    if (stop == std::string::npos) stop = merges.size();
    const std::string_view line(merges.data() + start, stop - start);
    start = stop + 1;
    if (line.empty() || line.starts_with("#version")) continue;
    merge_ranks_.emplace(std::string(line), rank++);
  }

  const auto config_path = model_dir / "tokenizer_config.json";
  const json config = json::parse(ReadFile(config_path));
  auto add = [&](std::int32_t id, std::string content, bool special) {
    // An empty content would match everywhere without consuming text; such a token is dropped.
    if (content.empty()) return;
    added_tokens_.push_back({std::move(content), id, special});
    id_count = std::max<std::int64_t>(id_count, id + 1);
  };
  if (config.is_object() && config.contains("added_tokens_decoder")) {
    // The JSON object keeps its keys sorted, so entries come in sorted order of the id texts.
    for (const auto& [key, entry] :
         config.at("added_tokens_decoder").get_ref<const json::object_t&>()) {
      add(KeyTokenId(key, config_path), entry.at("content").get<std::string>(),
          entry.at("special").get<bool>());
    }
  } else {
    const auto tokenizer_path = model_dir / "tokenizer.json";
    const json tokenizer = json::parse(ReadFile(tokenizer_path));
    for (const json& entry : tokenizer.at("added_tokens").get_ref<const json::array_t&>()) {
      add(JsonTokenId(entry.at("id"), tokenizer_path), entry.at("content").get<std::string>(),
          entry.at("special").get<bool>());
    }
  }

  id_texts_.resize(static_cast<std::size_t>(id_count));
  for (const auto& [text, id] : vocabulary_) id_texts_[static_cast<std::size_t>(id)] = text;
  added_by_first_byte_.resize(256);
  for (std::size_t i = 0; i < added_tokens_.size(); ++i) {
    added_index_[added_tokens_[i].id] = i;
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

std::vector<std::int32_t> Tokenizer::Encode(std::string_view text) const {
  return EncodeSegments(text, {{0, text.size(), /*added_tokens_match=*/true}},
                        /*may_yield_added=*/true);
}

std::vector<std::int32_t> Tokenizer::EncodeSpans(const std::vector<TextSpan>& spans) const {
  std::string text;
  std::vector<Segment> segments;
  for (const TextSpan& span : spans) {
    segments.push_back({text.size(), text.size() + span.text.size(), !span.from_client});
    text += span.text;
  }
  return EncodeSegments(text, segments, /*may_yield_added=*/false);
}

std::vector<std::int32_t> Tokenizer::EncodeSegments(std::string_view text,
                                                    const std::vector<Segment>& segments,
                                                    bool may_yield_added) const {
  std::vector<std::int32_t> ids;
  std::size_t ordinary_start = 0;
  for (const Segment& segment : segments) {
    if (!segment.added_tokens_match) continue;
    std::size_t p = segment.begin;
    while (p < segment.end) {
      const std::int64_t match = MatchAddedToken(text, p, segment.end);
      if (match < 0) {
        ++p;
        continue;
      }
      const AddedToken& token = added_tokens_[static_cast<std::size_t>(match)];
      EncodeOrdinary(text.substr(ordinary_start, p - ordinary_start), may_yield_added, ids);
      ids.push_back(token.id);
      p += token.content.size();
      ordinary_start = p;
    }
  }
  EncodeOrdinary(text.substr(ordinary_start), may_yield_added, ids);
  return ids;
}

std::int64_t Tokenizer::MatchAddedToken(std::string_view text, std::size_t p,
                                        std::size_t limit) const {
  std::int64_t best = -1;
  std::size_t best_length = 0;
  for (std::size_t i : added_by_first_byte_[static_cast<unsigned char>(text[p])]) {
    const std::string& content = added_tokens_[i].content;
    if (content.size() > best_length && content.size() <= limit - p &&
        text.compare(p, content.size(), content) == 0) {
      best = static_cast<std::int64_t>(i);
      best_length = content.size();
    }
  }
  return best;
}

void Tokenizer::EncodeOrdinary(std::string_view text, bool may_yield_added,
                               std::vector<std::int32_t>& ids) const {
  if (text.empty()) return;
  const auto& tables = Tables();
  auto encode_piece = [&](std::string_view piece) {
    std::string word;
    word.reserve(piece.size() * 2);
    for (unsigned char b : piece) word += tables.byte_text[b];
    EncodeWord(word, may_yield_added, ids);
  };

  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string normalized;
  if (!ascii) {
    // Text that is not valid UTF-8 cannot be split by the pattern: it is one piece as it stands.
    // Valid text is checked here once, so the matcher runs without checking it again per match.
    if (!unicode::IsValidUtf8(text)) {
      encode_piece(text);
      return;
    }
    normalized = unicode::NormalizeNfc(text);
    text = normalized;
  }

  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match_data(
      pcre2_match_data_create_from_pattern(split_pattern_->code, /*gcontext=*/nullptr),
      &pcre2_match_data_free);
  if (!match_data) throw std::bad_alloc();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t offset = 0;
  std::size_t emitted = 0;
  while (offset < text.size()) {
    const int found = pcre2_match(split_pattern_->code, subject, text.size(), offset,
                                  PCRE2_NO_UTF_CHECK, match_data.get(), /*mcontext=*/nullptr);
    if (found < 0) break;
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match_data.get());
    const std::size_t start = range[0];
    const std::size_t end = range[1];
    if (end == start) {
      // Move on by a whole character: the matcher may not start inside one.
      offset = start + CharLength(static_cast<unsigned char>(text[start]));
      continue;
    }
    if (start > emitted) encode_piece(text.substr(emitted, start - emitted));
    encode_piece(text.substr(start, end - start));
    emitted = end;
    offset = end;
  }
  if (emitted < text.size()) encode_piece(text.substr(emitted));
}

void Tokenizer::EncodeWord(std::string_view word, bool may_yield_added,
                           std::vector<std::int32_t>& ids) const {
  std::vector<Symbol> symbols;
  for (std::size_t p = 0; p < word.size();) {
    const std::size_t length =
        std::min(CharLength(static_cast<unsigned char>(word[p])), word.size() - p);
    symbols.push_back({p, p + length, symbols.size() + 1, symbols.size() - 1, true});
    p += length;
  }
  const std::size_t count = symbols.size();
  if (count == 0) return;
  symbols.front().prev = count;

  // Every adjacent pair with a rank is a candidate. Each round takes the lowest rank and merges
  // all its occurrences from the left, skipping one that overlaps a merge just made; ranks name
  // one symbol pair each, so the round's candidates are exactly that pair's occurrences.
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> candidates;
  std::string key;
  auto consider = [&](std::size_t left) {
    if (left >= count || symbols[left].next >= count) return;
    const Symbol& a = symbols[left];
    const Symbol& b = symbols[a.next];
    key.assign(word.substr(a.begin, a.end - a.begin));
    key += ' ';
    key.append(word.substr(b.begin, b.end - b.begin));
    const auto found = merge_ranks_.find(key);
    if (found != merge_ranks_.end()) candidates.push({found->second, left, a.end, b.end});
  };
  auto still_valid = [&](const Candidate& c) {
    const Symbol& a = symbols[c.left];
    return a.alive && a.end == c.middle && a.next < count && symbols[a.next].end == c.end;
  };
  for (std::size_t i = 0; i + 1 < count; ++i) consider(i);

  std::vector<Candidate> round;
  while (!candidates.empty()) {
    const std::int32_t rank = candidates.top().rank;
    round.clear();
    while (!candidates.empty() && candidates.top().rank == rank) {
      round.push_back(candidates.top());
      candidates.pop();
    }
    // The queue orders equal ranks by position, so the round runs from the left.
    std::vector<std::size_t> merged;
    for (const Candidate& c : round) {
      if (!still_valid(c)) continue;
      Symbol& a = symbols[c.left];
      Symbol& b = symbols[a.next];
      a.end = b.end;
      a.next = b.next;
      b.alive = false;
      if (a.next < count) symbols[a.next].prev = c.left;
      merged.push_back(c.left);
    }
    for (std::size_t left : merged) {
      if (!symbols[left].alive) continue;
      consider(symbols[left].prev);
      consider(left);
    }
  }

  for (std::size_t i = 0; i < count; i = symbols[i].next) {
    const Symbol& s = symbols[i];
    const std::string_view text = word.substr(s.begin, s.end - s.begin);
    const auto found = vocabulary_.find(text);
    if (found == vocabulary_.end()) continue;  // no unknown token: the symbol is dropped
    if (may_yield_added || !added_index_.contains(found->second)) {
      ids.push_back(found->second);
      continue;
    }
    // A symbol whose id belongs to an added token is spelled out character by character.
    for (std::size_t p = 0; p < text.size();) {
      const std::size_t length =
          std::min(CharLength(static_cast<unsigned char>(text[p])), text.size() - p);
      const auto single = vocabulary_.find(text.substr(p, length));
      if (single != vocabulary_.end() && !added_index_.contains(single->second)) {
        ids.push_back(single->second);
      }
      p += length;
    }
  }
}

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
    bytes += mapped ? std::string_view(token_bytes) : text;
  }
  return unicode::ReplaceInvalidUtf8(bytes);
}

std::int32_t Tokenizer::AddedTokenId(std::string_view content) const {
  for (const AddedToken& token : added_tokens_) {
    if (token.content == content) return token.id;
  }
  return -1;
}

}  // namespace qwen3_asr
