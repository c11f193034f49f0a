#include "app_port/text.h"

#include <cstddef>

namespace app_port {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

// One code point of `text` at `at` (< size). A lead byte is taken with its continuation bytes
// when they are all there; overlong forms and surrogates are read, not refused. Anything else is
// one byte of U+FFFD.
CodePoint ReadCodePoint(const std::string& text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {kReplacement, 1};
  }
  if (length > text.size() - at) return {kReplacement, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    if ((byte & 0xC0) != 0x80) return {kReplacement, 1};
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, length};
}

bool IsWhitespace(char32_t c, bool newlines) {
  if (c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
      c == 0x202F || c == 0x205F || c == 0x3000) {
    return true;
  }
  return newlines && ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029);
}

}  // namespace

std::string TrimWhitespace(const std::string& text, bool newlines) {
  std::size_t position = 0;
  while (position < text.size()) {
    const CodePoint c = ReadCodePoint(text, position);
    if (!IsWhitespace(c.value, newlines)) break;
    position += c.length;
  }
  const std::size_t begin = position;
  std::size_t end = position;
  while (position < text.size()) {
    const CodePoint c = ReadCodePoint(text, position);
    position += c.length;
    if (!IsWhitespace(c.value, newlines)) end = position;
  }
  return text.substr(begin, end - begin);
}

}  // namespace app_port
