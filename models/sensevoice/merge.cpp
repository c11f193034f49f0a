#include <algorithm>
#include <cstddef>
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
std::vector<Character> Characters(const std::string& text) {
  std::vector<Character> characters;
  for (const unicode::ByteRange& range : unicode::GraphemeClusters(text)) {
    std::string piece = text.substr(range.begin, range.end - range.begin);
    std::string normalized = unicode::NormalizeNfc(piece);
    characters.push_back({std::move(piece), std::move(normalized)});
  }
  return characters;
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

  const std::vector<Character> a = Characters(p);
  const std::vector<Character> b = Characters(c);
  if (a.size() >= b.size() && SameRun(a, a.size() - b.size(), b, 0, b.size())) return p;
  if (a.size() <= b.size() && SameRun(a, 0, b, 0, a.size())) return c;

  // Two words are never glued together, and a short run between two words is more likely a
  // coincidence than an overlap.
  const bool alphanumeric_seam = unicode::IsAlphanumeric(qwen3_asr::CodePoints(p).back()) &&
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
