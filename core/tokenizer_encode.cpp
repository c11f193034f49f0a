// Encoding: added tokens, normalisation, the split pattern and byte-pair merging.
#include "core/tokenizer.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <tuple>

#include "core/tokenizer_internal.h"
#include "core/unicode.h"

namespace qwen3_asr {

using tokenizer_internal::CharLength;
using tokenizer_internal::PairKey;
namespace {

// One symbol of a piece being merged: the piece's bytes [begin, end), linked in order.
struct Symbol {
  std::int32_t symbol = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;  // index of the following symbol; the piece length when last
  std::size_t prev = 0;  // index of the preceding symbol; the piece length when first
  bool alive = true;
};

// A possible merge of the symbol at `left` with its successor into `result`, still valid while
// the two span [left, middle) and [middle, end).
struct Candidate {
  std::int32_t rank = 0;
  std::int32_t result = 0;
  std::size_t left = 0;
  std::size_t middle = 0;
  std::size_t end = 0;
  bool operator>(const Candidate& other) const {
    return std::tie(rank, left) > std::tie(other.rank, other.left);
  }
};

}  // namespace

// Buffers of the merge loop, reused for every piece of one text.
struct Tokenizer::WordScratch {
  std::vector<Symbol> symbols;
  std::vector<Candidate> queue;  // a heap with the lowest rank, then the leftmost, on top
  std::vector<Candidate> round;
  std::vector<std::size_t> merged;
};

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
  WordScratch scratch;
  auto encode_piece = [&](std::string_view piece) {
    EncodeWord(piece, may_yield_added, scratch, ids);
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
      if (start >= text.size()) break;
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

void Tokenizer::EncodeWord(std::string_view piece, bool may_yield_added, WordScratch& scratch,
                           std::vector<std::int32_t>& ids) const {
  // Each byte starts as the symbol of its byte-level character, which is the byte's value.
  const std::size_t count = piece.size();
  if (count == 0) return;
  auto& symbols = scratch.symbols;
  symbols.clear();
  for (std::size_t i = 0; i < count; ++i) {
    symbols.push_back({static_cast<unsigned char>(piece[i]), i, i + 1, i + 1, i - 1, true});
  }
  symbols.front().prev = count;

  // Every adjacent pair with a merge is a candidate. Each round takes the lowest rank and merges
  // all its occurrences from the left, skipping one that overlaps a merge just made; a rank
  // belongs to one symbol pair, so the round's candidates are exactly that pair's occurrences.
  auto& queue = scratch.queue;
  queue.clear();
  auto consider = [&](std::size_t left) {
    if (left >= count || symbols[left].next >= count) return;
    const Symbol& a = symbols[left];
    const Symbol& b = symbols[a.next];
    const Merge* merge = FindMerge(PairKey(a.symbol, b.symbol));
    if (merge == nullptr) return;
    queue.push_back({merge->rank, merge->symbol, left, a.end, b.end});
    std::push_heap(queue.begin(), queue.end(), std::greater<>{});
  };
  auto still_valid = [&](const Candidate& c) {
    const Symbol& a = symbols[c.left];
    return a.alive && a.end == c.middle && a.next < count && symbols[a.next].end == c.end;
  };
  for (std::size_t i = 0; i + 1 < count; ++i) consider(i);

  auto& round = scratch.round;
  auto& merged = scratch.merged;
  while (!queue.empty()) {
    const std::int32_t rank = queue.front().rank;
    // The queue orders equal ranks by position, so the round runs from the left.
    round.clear();
    while (!queue.empty() && queue.front().rank == rank) {
      std::pop_heap(queue.begin(), queue.end(), std::greater<>{});
      round.push_back(queue.back());
      queue.pop_back();
    }
    merged.clear();
    for (const Candidate& c : round) {
      if (!still_valid(c)) continue;
      Symbol& a = symbols[c.left];
      Symbol& b = symbols[a.next];
      a.symbol = c.result;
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
    const std::int32_t id = symbol_ids_[static_cast<std::size_t>(s.symbol)];
    if (id < 0) continue;  // there is no unknown token: the symbol is dropped
    if (may_yield_added || !added_index_.contains(id)) {
      ids.push_back(id);
      continue;
    }
    // A symbol whose id belongs to an added token is spelled out byte by byte.
    for (std::size_t p = s.begin; p < s.end; ++p) {
      const std::int32_t single = symbol_ids_[static_cast<unsigned char>(piece[p])];
      if (single >= 0 && !added_index_.contains(single)) ids.push_back(single);
    }
  }
}

}  // namespace qwen3_asr
