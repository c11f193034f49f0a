/*
 * Checks that TrimWhitespace strips white-space code points from both ends of UTF-8 text and never
 * touches inner bytes. With newlines false only horizontal white space goes, so line feed, CR, VT,
 * FF, U+0085, U+2028 and U+2029 stay at the ends; with newlines true they are trimmed as well.
 * Bytes are decoded as code points, so overlong forms count as the code point they encode.
 * Malformed or cut-off sequences, stray continuation bytes and surrogates are never white space
 * and stop the trim where they stand.
 */
#include "app_port/text.h"

#include <string>

#include <gtest/gtest.h>

namespace app_port {
namespace {

TEST(TrimWhitespace, TrimsTheWhitespaceCodePointsOfEachFlag) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;           // newlines false
    std::string trimmed_newlines;  // newlines true
  };
  // Each case holds both expected results, so the same input checks which code points belong to
  // which flag; U+200B, U+FEFF and U+001C show that zero-width and control characters stay under
  // either flag.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"spaces, a tab and U+3000", " \t a b \xE3\x80\x80", "a b", "a b"},
      {"only U+00A0 and U+2009", "\xC2\xA0\xE2\x80\x89", "", ""},
      {"U+1680, U+2000, U+200A, U+202F, U+205F",
       "\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x", "x"},
      {"U+200B and U+FEFF are not white space", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"line feed in front", "\na b", "\na b", "a b"},
      {"CR LF, VT and FF", "\r\nx\v\f", "\r\nx\v\f", "x"},
      {"U+0085", "\xC2\x85x\xC2\x85", "\xC2\x85x\xC2\x85", "x"},
      {"U+2028 and U+2029", "\xE2\x80\xA8x\xE2\x80\xA9", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"U+001C is not white space", "\x1Cx ", "\x1Cx", "\x1Cx"},
      {"a lone lead byte at the end", "a \xE3", "a \xE3", "a \xE3"},
      {"a lead byte before a non-continuation byte", " \xC3( ", "\xC3(", "\xC3("},
      {"a four-byte sequence cut by the end", " x\xF0\x9F\x98", "x\xF0\x9F\x98", "x\xF0\x9F\x98"},
      {"a four-byte sequence cut by a space", " \xF0\x9F\x98 ", "\xF0\x9F\x98", "\xF0\x9F\x98"},
      {"a stray continuation byte", "\x80 ", "\x80", "\x80"},
      {"overlong spaces are read as spaces", "\xC0\xA0x\xE0\x80\xA0", "x", "x"},
      {"an overlong line feed", "\xC0\x8Ax", "\xC0\x8Ax", "x"},
      {"a surrogate is read, not white space", " \xED\xA0\x80 ", "\xED\xA0\x80", "\xED\xA0\x80"},
      {"five- to eight-byte leads are malformed", " \xF8\x88\x80\x80\x80 ", "\xF8\x88\x80\x80\x80",
       "\xF8\x88\x80\x80\x80"},
      {"inner bytes are kept", " a\xFF\t\n\xC0 b\xE3\x80\x80 ", "a\xFF\t\n\xC0 b",
       "a\xFF\t\n\xC0 b"},
  };
  // SCOPED_TRACE gives the case name, so a failure among the many byte strings says which one
  // broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimWhitespace(c.text, /*newlines=*/false), c.trimmed);
    EXPECT_EQ(TrimWhitespace(c.text, /*newlines=*/true), c.trimmed_newlines);
  }
}

}  // namespace
}  // namespace app_port
