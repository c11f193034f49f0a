/*
 * Pins the text helpers with table-driven cases: language normalisation, the repeated-token check,
 * UTF-8 code point reading, and trimming of Unicode or ASCII white space. Each table row carries a
 * name that SCOPED_TRACE attaches to any failing expectation, so a failure points at the row and
 * not just at the loop. The tables hold the edges that callers rely on, such as truncated UTF-8,
 * blank input and characters that look like spaces.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace qwen3_asr {
namespace {

// Expected rules: ASCII white space is trimmed, and codes and names match without regard to case.
// A zh followed by a dash or underscore maps to Chinese whatever follows, even yue, but zhx does
// not. Input that matches nothing comes back trimmed with its case kept. Empty or all-blank input
// gives nullopt.
TEST(NormalizeLanguage, MapsCodesNamesAndChineseTags) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"upper-case code with spaces", "  EN \t", "English"},
      {"name in mixed case", "eNgLiSh", "English"},
      {"cantonese code", "yue", "Cantonese"},
      {"chinese code", "zh", "Chinese"},
      {"cn in capitals", "CN", "Chinese"},
      {"zh dash region", "zh-TW", "Chinese"},
      {"zh underscore script", "ZH_hant", "Chinese"},
      {"zh dash alone", "zh-", "Chinese"},
      {"zh with cantonese tag", "zh-yue", "Chinese"},
      {"three-letter code", "fil", "Filipino"},
      {"name of a three-letter code", "CANTONESE", "Cantonese"},
      {"unknown word keeps its case", "Klingon ", "Klingon"},
      {"unknown two-letter code", "xx", "xx"},
      {"zh prefix without separator is not a tag", "zhx", "zhx"},
      {"empty", "", std::nullopt},
      {"blank", " \t\r\n\v\f", std::nullopt},
      {"non-ASCII space is not stripped", "\xC2\xA0", "\xC2\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeLanguage(c.input), c.expected);
  }
}

// Only the last 24 ids decide. Fewer than 24 ids never count as a loop, and 24 ids with at most
// three distinct values do, as the rows with three and four distinct values show.
TEST(IsTokenLoop, JudgesTheLastTwentyFourIds) {
  // Cycles the pattern to length n, so repeat({1, 2, 3}, 5) gives 1, 2, 3, 1, 2.
  auto repeat = [](std::vector<std::int32_t> pattern, std::size_t n) {
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(pattern[i % pattern.size()]);
    return ids;
  };
  std::vector<std::int32_t> long_then_loop = repeat({1, 2, 3, 4, 5, 6, 7, 8}, 100);
  // A tail of 24 nines after 100 varied ids must count as a loop, although the whole history holds
  // nine distinct values.
  for (int i = 0; i < 24; ++i) long_then_loop.push_back(9);
  std::vector<std::int32_t> loop_then_varied = repeat({1}, 100);
  // The reverse case: 100 ones, then 0, 1, 2, 3 repeated. That gives four distinct values in the
  // last 24, so the long run of ones before them must not count.
  for (int i = 0; i < 24; ++i) loop_then_varied.push_back(i % 4);

  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    bool expected;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"23 equal ids", repeat({7}, 23), false},
      {"24 equal ids", repeat({7}, 24), true},
      {"24 ids, 3 distinct", repeat({1, 2, 3}, 24), true},
      {"24 ids, 4 distinct", repeat({1, 2, 3, 4}, 24), false},
      {"varied history, looping tail", long_then_loop, true},
      {"looping history, varied tail", loop_then_varied, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTokenLoop(c.ids), c.expected);
  }
}

// A lead byte sets how many bytes follow, and a cut sequence folds in just the bytes present. E4
// B8 gives (0x4 << 6) | 0x38 = 0x138. C3 41 gives (0x3 << 6) | 0x01 = 0xC1, because continuation
// bits go unchecked. A byte that starts no complete sequence comes out as its own value.
TEST(CodePoints, ReadsByLeadBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"ascii", "aZ", {0x61, 0x5A}},
      {"two-byte", "\xC3\xA9", {0xE9}},
      {"three-byte", "\xE4\xB8\xAD", {0x4E2D}},
      {"four-byte", "\xF0\x9F\x98\x80", {0x1F600}},
      {"lone lead at the end", "a\xC3", {0x61, 0xC3}},
      {"three-byte lead cut to two", "\xE4\xB8", {0x138}},
      {"four-byte lead cut to three", "\xF0\x9F\x98", {0x7D8}},
      {"stray continuation", "\x80", {0x80}},
      {"continuation bits are not checked", "\xC3\x41", {0xC1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodePoints(c.text), c.expected);
  }
}

TEST(StripUnicodeWhitespace, TrimsUnicodeSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"ideographic, ascii and no-break spaces", "\xE3\x80\x80 \xC2\xA0word\xC2\xA0 \xE3\x80\x80",
       "word"},
      {"line separator and tabs only", "\t\xE2\x80\xA8\t", ""},
      {"empty", "", ""},
      {"inner space kept", "\xE2\x80\x83two\xE3\x80\x80words\xE2\x80\x83", "two\xE3\x80\x80words"},
      {"multi-byte edges kept", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
      {"next line and narrow no-break", "\xC2\x85x\xE2\x80\xAF", "x"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StripUnicodeWhitespace(c.text), c.expected);
  }
}

// Values in the first list sit at edges, such as 0x09 and 0x0D or 0x2000 and 0x200A. Several in
// the second list sit one step outside them, such as 0x08, 0x0E and 0x200B. std::hex prints a
// failing value in hex.
TEST(IsUnicodeSpace, MatchesTheListedCodePointsOnly) {
  const std::uint32_t spaces[] = {0x09, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                  0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const std::uint32_t others[] = {0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0x200B, 0x180E,
                                  0xFEFF, 0x3001};
  for (auto c : spaces) EXPECT_TRUE(IsUnicodeSpace(c)) << std::hex << c;
  for (auto c : others) EXPECT_FALSE(IsUnicodeSpace(c)) << std::hex << c;
}

TEST(Strip, RemovesAsciiSpaceOnly) {
  EXPECT_EQ(Strip(" \t\n\v\f\rtext \r\n"), "text");
  EXPECT_EQ(Strip("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(Strip("   "), "");
}

}  // namespace
}  // namespace qwen3_asr
