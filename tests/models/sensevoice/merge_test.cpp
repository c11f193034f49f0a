#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "app_port/text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "models/sensevoice/transcriber_detail.h"

namespace sensevoice::detail {
namespace {

namespace unicode = qwen3_asr::unicode;

// The join rules applied to the whole of both texts, character by character: the reference the
// tail-only Merge must agree with.
struct Character {
  std::string text;
  std::string normalized;
};

std::vector<Character> AllCharacters(const std::string& text) {
  std::vector<Character> characters;
  for (const unicode::ByteRange& range : unicode::GraphemeClusters(text)) {
    std::string piece = text.substr(range.begin, range.end - range.begin);
    characters.push_back({piece, unicode::NormalizeNfc(piece)});
  }
  return characters;
}

bool Same(const std::vector<Character>& a, std::size_t a_from, const std::vector<Character>& b,
          std::size_t b_from, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (a[a_from + i].normalized != b[b_from + i].normalized) return false;
  }
  return true;
}

std::string WholeTextMerge(const std::string& previous, const std::string& current) {
  std::string p = app_port::TrimWhitespace(previous, /*newlines=*/true);
  std::string c = app_port::TrimWhitespace(current, /*newlines=*/true);
  if (p.empty()) return c;
  if (c.empty()) return p;
  const auto a = AllCharacters(p);
  const auto b = AllCharacters(c);
  if (a.size() >= b.size() && Same(a, a.size() - b.size(), b, 0, b.size())) return p;
  if (a.size() <= b.size() && Same(a, 0, b, 0, a.size())) return c;
  const bool seam = unicode::IsAlphanumeric(qwen3_asr::CodePoints(p).back()) &&
                    unicode::IsAlphanumeric(qwen3_asr::CodePoints(c).front());
  for (std::size_t k = std::min(a.size(), b.size()); k >= (seam ? 3u : 2u); --k) {
    if (!Same(a, a.size() - k, b, 0, k)) continue;
    for (std::size_t i = k; i < b.size(); ++i) p += b[i].text;
    return p;
  }
  return seam ? p + " " + c : p + c;
}

// Pieces whose joins test the segmentation: combining marks, emoji joined by ZWJ, regional
// indicator pairs and lone ones, Hangul jamo and syllables, a Devanagari conjunct, ideographs,
// kana with a combining sound mark, and plain ASCII.
const std::vector<std::string> kPieces = {
    "a", "b", "z", "7", " ", ".", ",", "\xC3\xA9", "e\xCC\x81", "\xCC\x81",
    "\xE4\xBD\xA0", "\xE5\xA5\xBD", "\xE3\x80\x82", "\xED\x95\x9C", "\xE1\x84\x80",
    "\xE1\x85\xA1", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xE2\x80\x8D",
    "\xF0\x9F\x87\xAB", "\xF0\x9F\x87\xB7", "\xE0\xA4\x95\xE0\xA5\x8D", "\xE0\xA4\xB7",
    "\xE3\x81\x8B", "\xE3\x82\x99", "\xE3\x82\xAB", "\xF0\x9F\x91\x8D", "\xF0\x9F\x8F\xBB",
    // Seven regional indicators: runs of them pair up from their start.
    "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAB"
    "\xF0\x9F\x87\xB7\xF0\x9F\x87\xAB"};

TEST(Merge, AgreesWithWholeTextJoinOnTheSeams) {
  const std::string flag_f = "\xF0\x9F\x87\xAB";
  const std::string flag_r = "\xF0\x9F\x87\xB7";
  const std::string long_text(5000, 'x');
  std::string flags;
  for (int i = 0; i < 500; ++i) flags += flag_f + flag_r;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hello world", "world peace"},
      {long_text + " hello world", "world peace"},
      {long_text + "ab", "abc"},
      {long_text, std::string(4999, 'x') + "y"},
      {long_text, long_text},
      {long_text, long_text + "z"},
      {"x", long_text},
      // Regional indicators pair from the start of their run; a tail cut between them would
      // pair them differently.
      {"ab" + flag_f + flag_r + flag_f + flag_r + flag_f, flag_r + flag_f + "c"},
      {"ab " + flag_f + flag_r + flag_f, flag_r + flag_f + flag_r},
      {"x" + flags, flag_f + flag_r + "c"},
      {"x" + flags, flag_r + flag_f + flag_r + "c"},
      {"x" + flags + flag_f, flag_f + flag_r + "c"},
      {"x" + flags + flag_f, flag_r + flag_f + flag_r + "c"},
      {"a\xCC\x81\xCC\x81\xCC\x81", "\xCC\x81\xCC\x81 b"},
      {std::string(3000, 'a') + "\xE4\xBD\xA0\xE5\xA5\xBD", "\xE5\xA5\xBD\xE5\x90\x97"},
      {"valid text", "bad \xFF"},
      {"bad \xFF" + long_text, "text"},
  };
  for (const auto& [previous, current] : cases) {
    SCOPED_TRACE(previous.substr(0, 40) + " | " + current.substr(0, 40));
    EXPECT_EQ(Merge(previous, current), WholeTextMerge(previous, current));
  }
}

// Long accumulations as a transcription builds them: each window repeats the end of the text so
// far (or not) and adds random pieces; every step must give the whole-text join.
TEST(Merge, AgreesWithWholeTextJoinOverLongAccumulations) {
  std::mt19937 random(20261214);
  const auto pick = [&](std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
  };
  for (int run = 0; run < 6; ++run) {
    std::string text;
    for (int window = 0; window < 120; ++window) {
      std::string next;
      // Most windows overlap the text so far by a few characters.
      if (!text.empty() && pick(4) != 0) {
        std::size_t start = text.size() - std::min(text.size(), 1 + pick(24));
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
          ++start;
        }
        next = text.substr(start);
      }
      const std::size_t added = pick(12);
      for (std::size_t i = 0; i < added; ++i) next += kPieces[pick(kPieces.size())];
      SCOPED_TRACE("run " + std::to_string(run) + " window " + std::to_string(window));
      const std::string expected = WholeTextMerge(text, next);
      ASSERT_EQ(Merge(text, next), expected);
      text = expected;
    }
    EXPECT_GT(text.size(), 1000u);
  }
}

}  // namespace
}  // namespace sensevoice::detail
