#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_port/text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "models/sensevoice/transcriber_detail.h"

namespace sensevoice::detail {
namespace {

namespace unicode = qwen3_asr::unicode;

// One composed-character sequence: its bytes as written and in NFC, the form compared.
struct Character {
  std::string text;
  std::string normalized;
};

// The composed characters of valid UTF-8; none for anything else.
std::vector<Character> Characters(std::string_view text) {
  std::vector<Character> characters;
  for (const unicode::ByteRange& range : unicode::GraphemeClusters(text)) {
    std::string piece(text.substr(range.begin, range.end - range.begin));
    std::string normalized = unicode::NormalizeNfc(piece);
    characters.push_back({std::move(piece), std::move(normalized)});
  }
  return characters;
}

// A code point that is never joined to its neighbours: a composed-character sequence always
// ends before and after it when its neighbour is such a code point too (printable ASCII, kana
// without the combining sound marks, CJK ideographs, Hangul syllables).
bool Standalone(std::uint32_t c) {
  return (c >= 0x20 && c <= 0x7E) || (c >= 0x3041 && c <= 0x3096) ||
         (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
}

// The code point of valid UTF-8 that starts at `at`.
std::uint32_t CodePointAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return c;
}

// Where the code point before byte `at` of valid UTF-8 starts.
std::size_t PreviousCodePoint(std::string_view text, std::size_t at) {
  do {
    --at;
  } while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
  return at;
}

// The last composed characters of valid UTF-8 `text`: at least `wanted` of them, or all of them
// (`whole`). Segmenting from a boundary between two standalone code points gives the same
// sequences as segmenting from the start, since every boundary rule looks at one code point to
// its right; so only a tail a little longer than the wanted characters is segmented.
struct Tail {
  std::vector<Character> characters;
  bool whole = false;
};

Tail LastCharacters(std::string_view text, std::size_t wanted) {
  for (std::size_t bytes = 4 * wanted + 16;; bytes *= 2) {
    std::size_t start = 0;
    if (bytes < text.size()) {
      // The first boundary between two standalone code points at or before the cut.
      std::size_t at = text.size() - bytes;
      while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
      while (at > 0 && !(Standalone(CodePointAt(text, at)) &&
                         Standalone(CodePointAt(text, PreviousCodePoint(text, at))))) {
        at = PreviousCodePoint(text, at);
      }
      start = at;
    }
    Tail tail{Characters(text.substr(start)), start == 0};
    if (tail.whole || tail.characters.size() >= wanted) return tail;
  }
}

// a[a_from, a_from + count) equals b[b_from, b_from + count) in NFC.
bool SameRun(const std::vector<Character>& a, std::size_t a_from, const std::vector<Character>& b,
             std::size_t b_from, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (a[a_from + i].normalized != b[b_from + i].normalized) return false;
  }
  return true;
}

}  // namespace

std::string Merge(const std::string& previous, const std::string& current) {
  std::string p = app_port::TrimWhitespace(previous, /*newlines=*/true);
  std::string c = app_port::TrimWhitespace(current, /*newlines=*/true);
  if (p.empty()) return c;
  if (c.empty()) return p;

  // A text that is not valid UTF-8 has no characters: it holds, and is held by, any other.
  const std::vector<Character> b = Characters(c);
  if (b.empty()) return p;
  if (!unicode::IsValidUtf8(p)) return c;

  // Only the characters of the text so far that can meet the next text are compared; a tail
  // that is not the whole text has at least as many as the next text, and the whole has more.
  const Tail tail = LastCharacters(p, b.size());
  const std::vector<Character>& a = tail.characters;
  if (a.size() >= b.size() && SameRun(a, a.size() - b.size(), b, 0, b.size())) return p;
  if (tail.whole && a.size() <= b.size() && SameRun(a, 0, b, 0, a.size())) return c;

  // Two words are never glued together, and a short run between two words is more likely a
  // coincidence than an overlap.
  const bool alphanumeric_seam =
      unicode::IsAlphanumeric(CodePointAt(p, PreviousCodePoint(p, p.size()))) &&
      unicode::IsAlphanumeric(qwen3_asr::CodePoints(c).front());
  const std::size_t minimum = alphanumeric_seam ? 3 : 2;
  for (std::size_t k = std::min(a.size(), b.size()); k >= minimum; --k) {
    if (!SameRun(a, a.size() - k, b, 0, k)) continue;
    for (std::size_t i = k; i < b.size(); ++i) p += b[i].text;
    return p;
  }
  return alphanumeric_seam ? p + " " + c : p + c;
}

}  // namespace sensevoice::detail
