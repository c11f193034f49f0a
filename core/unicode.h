#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The text services the speech core needs from the platform: UTF-8 checks and repair,
// normalisation, composed-character sequences and character classes. Byte offsets throughout.
namespace qwen3_asr::unicode {

// A half-open byte range [begin, end) of a text.
struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// True when the bytes are well-formed UTF-8: no overlong forms, surrogates, code points above
// U+10FFFF, stray continuation bytes or cut sequences.
bool IsValidUtf8(std::string_view text);

// The text with each maximal ill-formed subpart (and a sequence cut off by the end) replaced by
// one U+FFFD; well-formed sequences are kept as they are.
std::string ReplaceInvalidUtf8(std::string_view text);

// The UTF-8 bytes of one code point (1 to 4 bytes; not checked for surrogates or range).
std::string EncodeUtf8(std::uint32_t code_point);

// Unicode Normalization Form C of valid UTF-8. Text that is not valid UTF-8 comes back unchanged.
std::string NormalizeNfc(std::string_view text);

// The composed-character sequences (extended grapheme clusters) of valid UTF-8, in order and
// covering the whole text. Text that is not valid UTF-8 has none.
std::vector<ByteRange> GraphemeClusters(std::string_view text);

// The composed-character sequence that holds the byte at `offset`. Throws std::invalid_argument
// when the text is not valid UTF-8 or the offset is not below its length.
ByteRange GraphemeClusterAt(std::string_view text, std::size_t offset);

// Letters, marks and numbers (general categories L*, M*, N*).
bool IsAlphanumeric(std::uint32_t code_point);

// Marks that do not stand alone but attach to a base character (categories Mn, Mc, Me).
bool IsNonBaseMark(std::uint32_t code_point);

}  // namespace qwen3_asr::unicode
