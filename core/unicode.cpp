/*
 * Checks and repairs UTF-8 at the byte level. WellFormedLength decides at one position whether a
 * well-formed sequence starts there and how long it is, or else how many bytes its ill-formed
 * subpart spans. IsValidUtf8 walks the text with it, skipping ASCII eight bytes at a time.
 * ReplaceInvalidUtf8 walks it byte by byte, copying good sequences and writing one replacement per
 * bad subpart. EncodeUtf8 picks the byte count from the code point's range.
 */
#include "core/unicode.h"

namespace qwen3_asr::unicode {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `p`, or 0 when it is ill-formed; `*subpart` receives the
// length of the maximal ill-formed subpart (at least 1) in that case.
std::size_t WellFormedLength(const unsigned char* s, std::size_t n, std::size_t p,
                             std::size_t* subpart) {
  const unsigned char lead = s[p];
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are refused as leads because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 needs a second byte of at least A0 to avoid overlong forms, and ED stops at 9F to exclude
    // surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 needs at least 90 to avoid overlong forms, and F4 stops at 8F so nothing exceeds
    // U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *subpart = 1;
    return 0;
  }
  // The second byte has the lead's own range; later bytes are plain continuation bytes.
  for (std::size_t k = 1; k < length; ++k) {
    // Running off the end counts as out of range, so a cut sequence yields the bytes present as
    // its subpart; E2 82 at the end passes k=1, fails at k=2, and gives subpart 2.
    const bool in_range = p + k < n && (k == 1 ? (s[p + k] >= low && s[p + k] <= high)
                                               : (s[p + k] >= 0x80 && s[p + k] <= 0xBF));
    if (!in_range) {
      *subpart = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (p < n) {
    // ASCII runs are the common case; skip them eight bytes at a time.
    while (p + 8 <= n) {
      std::uint64_t word = 0;
      // Any byte with its top bit set shows in the mask, and the block stops there so that byte
      // goes through WellFormedLength.
      for (int k = 0; k < 8; ++k) word |= static_cast<std::uint64_t>(s[p + k]) << (8 * k);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= n) break;
    std::size_t subpart = 0;
    const std::size_t length = WellFormedLength(s, n, p, &subpart);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string EncodeUtf8(std::uint32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t p = 0;
  while (p < n) {
    std::size_t subpart = 0;
    const std::size_t length = WellFormedLength(s, n, p, &subpart);
    if (length == 0) {
      out += kReplacement;
      // The subpart is at least 1, so the walk always advances; F0 41 gives one replacement, then
      // 41 is copied on the next pass.
      p += subpart;
    } else {
      out.append(text.substr(p, length));
      p += length;
    }
  }
  return out;
}

}  // namespace qwen3_asr::unicode
