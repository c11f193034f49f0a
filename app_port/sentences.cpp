/*
 * Turns vocabulary entries into token text and judges, from that text alone, whether an entry is
 * control, starts a word or ends a sentence. EndsSentence needs the caller to tell it whether the
 * next token starts a word.
 */
#include "app_port/sentences.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "core/unicode.h"

namespace app_port {

std::string TokenText(const std::string& entry) {
  static constexpr std::string_view kWordMark = "\xE2\x96\x81";
  std::string text;
  std::size_t from = 0;
  // The search resumes after each mark, so two marks in a row give two spaces and a trailing mark
  // gives a trailing space.
  for (std::size_t at = entry.find(kWordMark); at != std::string::npos;
       at = entry.find(kWordMark, from)) {
    text.append(entry, from, at - from).push_back(' ');
    from = at + kWordMark.size();
  }
  return text.append(entry, from, std::string::npos);
}

bool IsControlEntry(const std::string& entry) {
  // The size check keeps the 3-byte "<|>" from matching with its bar shared by both ends.
  const bool bracketed = entry.size() >= 4 && entry.compare(0, 2, "<|") == 0 &&
                         entry.compare(entry.size() - 2, 2, "|>") == 0;
  return bracketed || entry == "<unk>" || entry == "<pad>";
}

bool StartsWord(const std::string& token_text) {
  const std::vector<std::uint32_t> code_points = qwen3_asr::CodePoints(token_text);
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    // Only spaces count; other white space never starts a word.
    if (code_points[i] != U' ') continue;
    // A space carrying a combining mark is part of a character, not a word boundary.
    if (i + 1 == code_points.size() || !qwen3_asr::unicode::IsNonBaseMark(code_points[i + 1])) {
      return true;
    }
  }
  return false;
}

bool EndsSentence(const std::string& token_text, bool next_starts_word) {
  auto holds = [&](const char* mark) { return token_text.find(mark) != std::string::npos; };
  if (holds("!") || holds("?")) return true;
  if (token_text.size() > 2 && (holds("\u3002") || holds("\uFF1F") || holds("\uFF01"))) {
    return true;
  }
  // A period alone is not enough. "3." followed by a token "14" that starts no word stays in the
  // sentence.
  return holds(".") && next_starts_word;
}

}  // namespace app_port
