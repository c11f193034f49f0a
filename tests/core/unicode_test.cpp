/*
 * Tests the UTF-8 and Unicode helpers: validation, repair of bad bytes, NFC normalisation,
 * grapheme cluster splitting, character classes and encoding of one code point. Hand-written cases
 * pin the edge rules, and one test builds 300 random NFC inputs and 300 random byte strings from a
 * fixed seed and compares the results with answers from a Python script over unicodedata. The same
 * script returns the general category of every code point, which is checked against IsAlphanumeric
 * and IsNonBaseMark for the whole code space.
 */
#include "core/unicode.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace qwen3_asr::unicode {
namespace {

using test_support::ToHex;

// Fragments that exercise normalisation: combining marks in and out of canonical order,
// singletons, Hangul jamo, exclusions, compatibility characters that NFC keeps, NUL.
const std::vector<std::string> kNfcFragments = {"a",
                                                "e\xCC\x81",
                                                "E\xCC\x81",
                                                "\xC3\xA9",
                                                "o\xCC\x88\xCC\x81",
                                                "a\xCC\x81\xCC\xA3",
                                                "a\xCC\xA3\xCC\x81",
                                                "\xE1\xBA\xA1\xCC\x81",
                                                "\xE2\x84\xAB",
                                                "\xE2\x84\xA6",
                                                "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8",
                                                "\xEA\xB0\x80\xE1\x86\xA8",
                                                "\xE0\xA4\x95\xE0\xA4\xBC",
                                                "\xE0\xA5\x98",
                                                "\xEF\xAC\x81",
                                                "\xC2\xB2",
                                                "\xEF\xA4\x80",
                                                "\xCE\xB1\xCC\x81",
                                                "\xCE\x90",
                                                "\xF0\x9F\x98\x80",
                                                "\xE4\xBD\xA0\xE5\xA5\xBD",
                                                " ",
                                                "\n",
                                                std::string(1, '\0'),
                                                "c\xCC\xA7",
                                                "\xCC\x81",
                                                "\xD7\xA9\xD7\x81",
                                                "\xD8\xA7\xD9\x94",
                                                "\xE3\x81\x8B\xE3\x82\x99",
                                                "\xE2\x89\xA0",
                                                "=\xCC\xB8"};

// Each case name states the rule it probes: lead bytes C0, C1 and F5 to FF never start a sequence,
// and after E0, ED and F4 the allowed range of the second byte is narrowed, which rules out
// overlong forms, surrogates and values above the highest code point.
TEST(IsValidUtf8, FollowsTheTableOfWellFormedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii longer than a word", "hello, world: a plain sentence", true},
      {"NUL byte", std::string("a\0b", 3), true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE4\xBD\xA0", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"after E0 the second byte starts at A0", "\xE0\xA0\x80", true},
      {"after ED the second byte ends at 9F", "\xED\x9F\xBF", true},
      {"lone continuation", "\x80", false},
      {"C0 overlong", "\xC0\xAF", false},
      {"C1 overlong", "\xC1\xBF", false},
      {"E0 overlong", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"F0 overlong", "\xF0\x8F\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF byte", "\xFF", false},
      {"cut two-byte at the end", "abc\xC3", false},
      {"cut four-byte", "\xF0\x9F\x98", false},
      {"invalid after a long ascii run", "0123456789abcdef\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
  }
}

// Every byte that cannot extend a valid prefix starts a new replacement, so the count of
// replacement characters depends on where each maximal valid prefix ends, not on the count of bad
// bytes.
TEST(ReplaceInvalidUtf8, ReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The cut sequence at the end is one valid prefix and so one replacement, while surrogate and
  // overlong bytes are refused at their second byte, leaving each following byte to be replaced on
  // its own.
  const Case cases[] = {
      {"valid text is kept", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"cut sequence at the end is one replacement", "ab\xE4\xBD", "ab" + r},
      {"surrogate is three replacements", "\xED\xA0\x80", r + r + r},
      {"overlong is two replacements", "\xC0\xAF", r + r},
      {"bad second byte leaves the next byte alone", "\xE1\x41", r + "A"},
      {"F4 above range", "\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceInvalidUtf8(c.bytes), c.expected);
  }
}

// NormalizeNfc composes and reorders combining marks, but compatibility characters and composition
// exclusions stay as they are.
TEST(NormalizeNfc, ComposesAndReordersAndKeepsInvalidText) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii", "plain text", "plain text"},
      {"e and combining acute", "e\xCC\x81", "\xC3\xA9"},
      {"marks reordered by class then composed", "a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81"},
      {"angstrom sign singleton", "\xE2\x84\xAB", "\xC3\x85"},
      {"hangul jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "\xEA\xB0\x81"},
      {"excluded composition stays apart", "\xE0\xA5\x98", "\xE0\xA4\x95\xE0\xA4\xBC"},
      {"compatibility ligature is kept", "\xEF\xAC\x81", "\xEF\xAC\x81"},
      {"NUL byte stays a character", std::string("e\0e\xCC\x81", 5), std::string("e\0\xC3\xA9", 4)},
      {"invalid UTF-8 is unchanged", "e\xCC\x81\xFF", "e\xCC\x81\xFF"},
      {"surrogate bytes are unchanged", "e\xCC\x81\xED\xA0\x80", "e\xCC\x81\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeNfc(c.input), c.expected);
  }
}

// Python's unicodedata gives the independent answers: NFC of generated strings, the repair of
// random bytes, and the general category of every code point.
TEST(Unicode, AgreesWithPythonUnicodedata) {
  // A fixed seed keeps the generated inputs, and so the request sent to Python, the same on every
  // run.
  std::mt19937 random(7);
  // Returns a uniform index in [0, n - 1]; n must be at least 1, which holds for every call here.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::vector<std::string> nfc_inputs;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // Each NFC input joins 1 to 8 fragments, so marks from one fragment can meet the base or marks
    // of the next.
    for (std::size_t k = 1 + pick(8); k > 0; --k) text += kNfcFragments[pick(kNfcFragments.size())];
    nfc_inputs.push_back(text);
  }
  const std::vector<std::string> utf8_pieces = {"a", "\xC3\xA9", "\xE4\xBD\xA0",
                                                "\xF0\x9F\x98\x80"};
  std::vector<std::string> replace_inputs;
  for (int i = 0; i < 300; ++i) {
    std::string bytes;
    // From 0 to 11 pieces; zero yields the empty string, which must come back empty.
    for (std::size_t k = pick(12); k > 0; --k) {
      if (pick(2) == 0) {
        bytes += utf8_pieces[pick(utf8_pieces.size())];
      } else {
        bytes += static_cast<char>(0x7F + pick(0x81));  // 0x7F..0xFF: mostly stray high bytes
      }
    }
    replace_inputs.push_back(bytes);
  }

  nlohmann::json request = {{"nfc", nlohmann::json::array()}, {"replace", nlohmann::json::array()}};
  // Strings travel as hex because JSON text must be valid Unicode, and these inputs hold invalid
  // bytes and NUL.
  for (const auto& s : nfc_inputs) request["nfc"].push_back(ToHex(s));
  for (const auto& s : replace_inputs) request["replace"].push_back(ToHex(s));
  test_support::TempDir dir;
  const auto request_file = dir.Write("request.json", request.dump());
  // The script's JSON answer holds "nfc" and "replace" arrays in request order plus one
  // "categories" string.
  const auto answer = nlohmann::json::parse(
      test_support::RunPython("tests/core/unicode_reference.py", {request_file.string()}));

  for (std::size_t i = 0; i < nfc_inputs.size(); ++i) {
    SCOPED_TRACE("nfc of " + ToHex(nfc_inputs[i]));
    EXPECT_EQ(ToHex(NormalizeNfc(nfc_inputs[i])), answer["nfc"][i].get<std::string>());
  }
  for (std::size_t i = 0; i < replace_inputs.size(); ++i) {
    SCOPED_TRACE("repair of " + ToHex(replace_inputs[i]));
    EXPECT_EQ(ToHex(ReplaceInvalidUtf8(replace_inputs[i])),
              answer["replace"][i].get<std::string>());
  }

  // Code points that Python's older tables leave unassigned may have been assigned since.
  const std::string categories = answer["categories"].get<std::string>();
  // Two characters of general category for each of the 0x110000 code points, so code point cp sits
  // at offset 2 * cp.
  ASSERT_EQ(categories.size(), 2u * 0x110000);
  int mismatches = 0;
  for (std::uint32_t cp = 0; cp < 0x110000; ++cp) {
    const std::string category = categories.substr(2 * cp, 2);
    if (category == "Cn" || category == "Cs") continue;
    // Letters, marks and numbers count as alphanumeric, so a combining mark is both alphanumeric
    // and a non-base mark.
    const bool alphanumeric = category[0] == 'L' || category[0] == 'M' || category[0] == 'N';
    const bool mark = category == "Mn" || category == "Mc" || category == "Me";
    if (IsAlphanumeric(cp) != alphanumeric || IsNonBaseMark(cp) != mark) {
      // Every mismatch is counted, but only the first 10 are printed, to keep the log short when a
      // whole range is off.
      if (++mismatches <= 10) ADD_FAILURE() << "U+" << std::hex << cp << " is " << category;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Clusters are half-open byte ranges [begin, end) that cover the text in order with no gaps.
TEST(GraphemeClusters, SplitsIntoComposedCharacterSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ByteRange> expected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"ascii letters", "abc", {{0, 1}, {1, 2}, {2, 3}}},
      {"base with combining mark", "e\xCC\x81x", {{0, 3}, {3, 4}}},
      {"two marks on one base", "a\xCC\x88\xCC\x81", {{0, 5}}},
      {"CRLF is one", "\r\n\n\r", {{0, 2}, {2, 3}, {3, 4}}},
      {"two flags",
       "\xF0\x9F\x87\xAB\xF0\x9F\x87\xAE\xF0\x9F\x87\xB8\xF0\x9F\x87\xAA",
       {{0, 8}, {8, 16}}},
      {"emoji with skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {{0, 8}}},
      {"family joined by ZWJ",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       {{0, 18}}},
      {"hangul jamo syllable", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", {{0, 9}}},
      {"ideographs", "\xE4\xBD\xA0\xE5\xA5\xBD", {{0, 3}, {3, 6}}},
      {"invalid UTF-8 has none", "ab\xC3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clusters = GraphemeClusters(c.text);
    ASSERT_EQ(clusters.size(), c.expected.size());
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      EXPECT_EQ(clusters[i].begin, c.expected[i].begin) << "cluster " << i;
      EXPECT_EQ(clusters[i].end, c.expected[i].end) << "cluster " << i;
    }
  }
}

// Any byte offset inside a cluster returns that whole cluster, so offsets 0 and 2 both give {0,
// 3}.
TEST(GraphemeClusterAt, FindsTheClusterHoldingAByte) {
  const std::string text = "e\xCC\x81x";
  EXPECT_EQ(GraphemeClusterAt(text, 0), (ByteRange{0, 3}));
  EXPECT_EQ(GraphemeClusterAt(text, 2), (ByteRange{0, 3}));
  EXPECT_EQ(GraphemeClusterAt(text, 3), (ByteRange{3, 4}));
  // An offset equal to the text size, an empty text, and text with an invalid byte all throw
  // std::invalid_argument.
  EXPECT_THROW(GraphemeClusterAt(text, 4), std::invalid_argument);
  EXPECT_THROW(GraphemeClusterAt("", 0), std::invalid_argument);
  EXPECT_THROW(GraphemeClusterAt("a\xFF", 0), std::invalid_argument);
}

// Code points that are not assigned characters (a surrogate, values at or above 0x110000) give
// false for both tests instead of failing.
TEST(CharacterClasses, AlphanumericAndNonBaseMarks) {
  struct Case {
    const char* name;
    std::uint32_t code_point;
    bool alphanumeric;
    bool non_base_mark;
  };
  const Case cases[] = {
      {"latin letter", 'a', true, false},
      {"digit", '5', true, false},
      {"vulgar fraction (No)", 0x00BD, true, false},
      {"roman numeral (Nl)", 0x216B, true, false},
      {"ideograph", 0x4F60, true, false},
      {"combining acute (Mn)", 0x0301, true, true},
      {"devanagari visarga (Mc)", 0x0903, true, true},
      {"enclosing circle (Me)", 0x20DD, true, true},
      {"variation selector (Mn)", 0xFE0F, true, true},
      {"space", ' ', false, false},
      {"full stop", '.', false, false},
      {"low line", '_', false, false},
      {"no-break space", 0x00A0, false, false},
      {"zero width joiner (Cf)", 0x200D, false, false},
      {"emoji", 0x1F600, false, false},
      {"surrogate", 0xD800, false, false},
      {"beyond Unicode", 0x110000, false, false},
      {"far beyond Unicode", 0xFFFFFFFF, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAlphanumeric(c.code_point), c.alphanumeric);
    EXPECT_EQ(IsNonBaseMark(c.code_point), c.non_base_mark);
  }
}

}  // namespace
}  // namespace qwen3_asr::unicode

namespace qwen3_asr::unicode {
namespace {

// The cases sit on both sides of each length boundary of UTF-8: 0x7F and 0x80, 0x7FF and 0x800,
// 0xFFFF and 0x10000, then the highest code point 0x10FFFF.
TEST(EncodeUtf8, WritesOneToFourBytes) {
  struct Case {
    std::uint32_t code_point;
    std::string expected;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')}, {0x41, "A"},
      {0x7F, "\x7F"},               {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},           {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},      {0x4E2D, "\xE4\xB8\xAD"},
      {0xFFFF, "\xEF\xBF\xBF"},     {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_point);
    EXPECT_EQ(EncodeUtf8(c.code_point), c.expected);
    // Passing every encoded result through IsValidUtf8 cross-checks the encoder against the
    // validator.
    EXPECT_TRUE(IsValidUtf8(c.expected));
  }
}

}  // namespace
}  // namespace qwen3_asr::unicode
