/*
 * Text helpers for the recognizer: trimming ASCII or Unicode white space, a lenient UTF-8 reader,
 * a check that a token stream is stuck cycling through a few ids, and mapping language codes or
 * names to the names the prompt uses. StripUnicodeWhitespace finds the trim points on the code
 * points from CodePoints and then turns those indices back into byte offsets with LeadLength.
 * NormalizeLanguage strips with Strip, lowercases ASCII and consults the shared static table.
 */
#include "core/text.h"

#include <map>
#include <set>

namespace qwen3_asr {
namespace {

// The tail length IsTokenLoop looks at; with 24 ids and at most 3 distinct, a tail alternating
// a,b,a,b counts as a loop and one that uses four ids does not.
constexpr std::size_t kLoopWindow = 24;
constexpr std::size_t kLoopMaxDistinct = 3;

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Any byte below 0xC0, continuation bytes included, counts as one byte, so stray bytes step one at
// a time, as they do in CodePoints.
std::size_t LeadLength(unsigned char b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Only A to Z change; the bytes of multi-byte UTF-8 characters are never in that range and pass
// through unchanged.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Built on the first call and shared afterwards; std::map keeps the codes sorted, so the name
// search in NormalizeLanguage walks them in code order, not in the listed order.
const std::map<std::string, std::string>& LanguageCodeToName() {
  static const std::map<std::string, std::string> table = {
      {"ar", "Arabic"},     {"yue", "Cantonese"}, {"zh", "Chinese"},     {"cs", "Czech"},
      {"da", "Danish"},     {"nl", "Dutch"},      {"en", "English"},     {"fil", "Filipino"},
      {"fi", "Finnish"},    {"th", "Thai"},       {"fr", "French"},      {"de", "German"},
      {"el", "Greek"},      {"hi", "Hindi"},      {"hu", "Hungarian"},   {"id", "Indonesian"},
      {"it", "Italian"},    {"ja", "Japanese"},   {"ko", "Korean"},      {"tr", "Turkish"},
      {"mk", "Macedonian"}, {"ms", "Malay"},      {"fa", "Persian"},     {"pl", "Polish"},
      {"pt", "Portuguese"}, {"ro", "Romanian"},   {"ru", "Russian"},     {"es", "Spanish"},
      {"sv", "Swedish"},    {"vi", "Vietnamese"},
  };
  return table;
}

}  // namespace

bool IsUnicodeSpace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::uint32_t> CodePoints(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (p < n) {
    const std::uint32_t b = s[p];
    // Each branch needs its whole sequence inside the text, or it falls to a shorter branch: a
    // lone 0xE2 as the last byte fails the 3-byte and 2-byte tests and becomes code point 0xE2.
    if (b >= 0xF0 && p + 3 < n) {
      out.push_back(((b & 0x07) << 18) | ((s[p + 1] & 0x3Fu) << 12) | ((s[p + 2] & 0x3Fu) << 6) |
                    (s[p + 3] & 0x3Fu));
      p += 4;
    } else if (b >= 0xE0 && p + 2 < n) {
      out.push_back(((b & 0x0F) << 12) | ((s[p + 1] & 0x3Fu) << 6) | (s[p + 2] & 0x3Fu));
      p += 3;
    } else if (b >= 0xC0 && p + 1 < n) {
      out.push_back(((b & 0x1F) << 6) | (s[p + 1] & 0x3Fu));
      p += 2;
    } else {
      out.push_back(b);
      p += 1;
    }
  }
  return out;
}

std::string StripUnicodeWhitespace(std::string_view text) {
  const auto points = CodePoints(text);
  std::size_t first = 0;
  while (first < points.size() && IsUnicodeSpace(points[first])) ++first;
  // Returning here for empty or all-space text also guarantees a non-space code point exists, so
  // the backward scan below stops before it would pass index 0.
  if (first == points.size()) return "";
  std::size_t last = points.size() - 1;
  while (IsUnicodeSpace(points[last])) --last;

  // Map code-point indices back to byte offsets by the lead-byte lengths.
  std::size_t offset = 0, begin = 0, end = 0;
  // Walks the lead bytes from the start, recording the offset where code point `first` begins and
  // where `last` ends; the offset bound stops the walk if the lead lengths run past the text.
  for (std::size_t i = 0; i <= last && offset < text.size(); ++i) {
    if (i == first) begin = offset;
    offset += LeadLength(static_cast<unsigned char>(text[offset]));
    if (i == last) end = offset;
  }
  // Clamped because the last character's lead byte may claim more bytes than the text has left.
  end = std::min(end, text.size());
  return std::string(text.substr(begin, end - begin));
}

bool IsTokenLoop(const std::vector<std::int32_t>& ids) {
  if (ids.size() < kLoopWindow) return false;
  const std::set<std::int32_t> distinct(ids.end() - kLoopWindow, ids.end());
  return distinct.size() <= kLoopMaxDistinct;
}

std::optional<std::string> NormalizeLanguage(std::string_view text) {
  const std::string stripped = Strip(text);
  if (stripped.empty()) return std::nullopt;
  const std::string lower = AsciiLower(stripped);
  // Regional forms such as "zh-TW" or "zh_CN" and the code "cn" all become Chinese before the
  // table is consulted.
  if (lower == "cn" || lower.starts_with("zh-") || lower.starts_with("zh_")) return "Chinese";
  const auto& table = LanguageCodeToName();
  if (const auto it = table.find(lower); it != table.end()) return it->second;
  // A full name in any ASCII case, such as "english", returns the table's spelling "English".
  for (const auto& [code, name] : table) {
    if (AsciiLower(name) == lower) return name;
  }
  return stripped;
}

std::string Strip(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsAsciiSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && IsAsciiSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace qwen3_asr
