/*
 * Tests the token helpers behind sentence splitting, each as a table of cases with SCOPED_TRACE
 * naming the one that fails. TokenText turns every U+2581 word mark into a space. IsControlEntry
 * picks out whole entries in angle brackets with bars, and unk and pad. StartsWord asks whether
 * the text holds a space with no combining mark after it. EndsSentence always accepts question and
 * exclamation marks, the ideographic full stop and the fullwidth marks, but accepts a plain full
 * stop only when the next token starts a word.
 */
#include "app_port/sentences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app_port {
namespace {

TEST(TokenText, WordMarksBecomeSpaces) {
  // Every mark becomes exactly one space, so two marks in a row give two spaces and a trailing
  // mark gives a trailing space.
  EXPECT_EQ(TokenText("\u2581world"), " world");
  EXPECT_EQ(TokenText("a\u2581\u2581b\u2581"), "a  b ");
  EXPECT_EQ(TokenText("plain"), "plain");
}

TEST(IsControlEntry, BracketedBarsUnkAndPad) {
  struct Case {
    const char* entry;
    bool special;
  };
  // The whole entry must match: "<|>" fails because one bar cannot both open and close, "<||>"
  // passes with nothing between the bars, and a leading word mark stops "<unk>" from matching.
  for (const Case& c : std::vector<Case>{{"<|en|>", true},
                                         {"<||>", true},
                                         {"<|>", false},
                                         {"<unk>", true},
                                         {"<pad>", true},
                                         {"<s>", false},
                                         {"\u2581<unk>", false}}) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(IsControlEntry(c.entry), c.special);
  }
}

TEST(StartsWord, NeedsASpaceThatCarriesNoMark) {
  struct Case {
    const char* name;
    std::string text;
    bool starts;
  };
  // A space counts only when no combining mark follows it, but any later plain space still counts,
  // as the marked-then-plain case shows.
  const std::vector<Case> cases = {
      {"leading space", " world", true},
      {"no space", "b", false},
      {"trailing space", "x ", true},
      {"space before a combining acute", " \u0301a", false},
      {"marked space, then a plain one", " \u0301 a", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartsWord(c.text), c.starts);
  }
}

TEST(EndsSentence, MarksAndTheNextWord) {
  struct Case {
    const char* name;
    std::string text;
    bool next_starts_word;
    bool ends;
  };
  // "3." with no word after it is not an end, so a full stop inside a number or word is kept,
  // while the other marks end a sentence even mid-word, as "b!c" shows.
  const std::vector<Case> cases = {
      {"full stop before a new word", " a.", true, true},
      {"full stop inside a word", "3.", false, false},
      {"question mark inside a word", "?", false, true},
      {"exclamation mark", "b!c", false, true},
      {"ideographic full stop", "\u3002", false, true},
      {"fullwidth question mark", "\uFF1F", false, true},
      {"fullwidth exclamation mark", "x\uFF01", false, true},
      {"no mark", " world", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndsSentence(c.text, c.next_starts_word), c.ends);
  }
}

}  // namespace
}  // namespace app_port
