// The normalisation, segmentation and character-class services of core/unicode.h on top of
// utf8proc.
#include "core/unicode.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include <utf8proc.h>

namespace qwen3_asr::unicode {
namespace {

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// Reads the code point at `p` of valid UTF-8 and returns its length in bytes.
std::size_t ReadCodePoint(std::string_view text, std::size_t p, utf8proc_int32_t* code_point) {
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const utf8proc_ssize_t length =
      utf8proc_iterate(s + p, static_cast<utf8proc_ssize_t>(text.size() - p), code_point);
  // Valid input never fails here; one byte keeps a caller's loop moving all the same.
  return length > 0 ? static_cast<std::size_t>(length) : 1;
}

bool InCategories(std::uint32_t code_point, utf8proc_category_t first, utf8proc_category_t last) {
  if (code_point > 0x10FFFF) return false;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
  return category >= first && category <= last;
}

}  // namespace

std::string NormalizeNfc(std::string_view text) {
  if (!IsValidUtf8(text)) return std::string(text);
  utf8proc_uint8_t* mapped = nullptr;
  // The length-taking form keeps NUL bytes as characters instead of ending the text there.
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owner(mapped);
  if (length == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  if (length < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

std::vector<ByteRange> GraphemeClusters(std::string_view text) {
  std::vector<ByteRange> clusters;
  if (!IsValidUtf8(text)) return clusters;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  std::size_t start = 0;
  std::size_t p = 0;
  while (p < text.size()) {
    utf8proc_int32_t code_point = 0;
    const std::size_t length = ReadCodePoint(text, p, &code_point);
    if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, code_point, &state)) {
      clusters.push_back({start, p});
      start = p;
    }
    previous = code_point;
    p += length;
  }
  if (p > start) clusters.push_back({start, p});
  return clusters;
}

ByteRange GraphemeClusterAt(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) throw std::invalid_argument("offset is beyond the end of the text");
  if (!IsValidUtf8(text)) throw std::invalid_argument("text is not valid UTF-8");
  for (const ByteRange& cluster : GraphemeClusters(text)) {
    if (offset < cluster.end) return cluster;
  }
  return {text.size(), text.size()};  // not reached: the clusters cover the text
}

bool IsAlphanumeric(std::uint32_t code_point) {
  return InCategories(code_point, UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_NO);
}

bool IsNonBaseMark(std::uint32_t code_point) {
  return InCategories(code_point, UTF8PROC_CATEGORY_MN, UTF8PROC_CATEGORY_ME);
}

}  // namespace qwen3_asr::unicode
