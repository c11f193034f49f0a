/*
 * Tests the two helpers for the model's tagged output. OffsetTimestampTags moves numeric [time]
 * tags by an offset and writes them with two decimals. ParseSegments turns
 * "[start][speaker]text[end]" runs into timed speaker segments, and falls back to a single segment
 * holding the whole text when none parse. A table of cases pins each rule, a random test checks
 * 400 generated texts against a Python reference script, and a last test covers very long texts
 * and numbers a double cannot hold.
 */
#include "models/moss/segments.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/models/moss/expect_segments.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace moss {
namespace {

using qwen3_asr::SpeakerSegment;

TEST(MossSegments, ParsesTheModelsSegmentText) {
  const std::string two = "[0.00][S01]Hello.[1.20][1.20][S02]Hi![2.00]";
  struct Case {
    const char* name;
    std::string text;
    double duration;
    double offset;
    std::string tagged;
    std::vector<ExpectedSegment> segments;
  };
  // Where no segment parses, the fallback starts at the offset and ends at offset plus duration,
  // never before its start, as the negative duration shows. It keeps the text as the model wrote
  // it, unmoved tags included, and its speaker stays empty.
  const Case cases[] = {
      {"two segments", two, 2.0, 0.0, two,
       {{0.0, 1.2, "S01", "Hello."}, {1.2, 2.0, "S02", "Hi!"}}},
      {"offset 1200", two, 2.0, 1200.0, "[1200.00][S01]Hello.[1201.20][1201.20][S02]Hi![1202.00]",
       {{1200.0, 1201.2, "S01", "Hello."}, {1201.2, 1202.0, "S02", "Hi!"}}},
      {"tag kept at offset 0", "[1.5]", 3.0, 0.0, "[1.5]", {{0.0, 3.0, "", "[1.5]"}}},
      {"tag moved by 0.5", "[1.5]", 3.0, 0.5, "[2.00]", {{0.5, 3.5, "", "[1.5]"}}},
      {"comma as decimal point", "[3,5][S01]x[4]", 1.0, 0.0, "[3,5][S01]x[4]",
       {{3.5, 4.0, "S01", "x"}}},
      {"end before start dropped", "[5][S01]x[4]", 6.0, 0.0, "[5][S01]x[4]",
       {{0.0, 6.0, "", "[5][S01]x[4]"}}},
      {"blank text dropped", "[1][S01] \n\t[2][2][S02]y[3]", 4.0, 0.0,
       "[1][S01] \n\t[2][2][S02]y[3]", {{2.0, 3.0, "S02", "y"}}},
      {"no tags", "hello", 2.5, 10.0, "hello", {{10.0, 12.5, "", "hello"}}},
      {"empty text", "", 1.0, 0.0, "", {{0.0, 1.0, "", ""}}},
      {"negative duration", "x", -3.0, 2.0, "x", {{2.0, 2.0, "", "x"}}},
      {"several lines", "[0][S01]\n line one\nline two \n[5]", 5.0, 0.0,
       "[0][S01]\n line one\nline two \n[5]", {{0.0, 5.0, "S01", "line one\nline two"}}},
      {"text after a lone tag", "[0][S01]a [5] b[7]", 7.0, 0.0, "[0][S01]a [5] b[7]",
       {{0.0, 5.0, "S01", "a"}}},
      {"speaker labels never move", "[S01][2]x", 1.0, 1.0, "[S01][3.00]x",
       {{1.0, 2.0, "", "[S01][2]x"}}},
      {"unclosed fraction", "[1.][S01]a[2]", 2.0, 1.0, "[1.][S01]a[3.00]",
       {{1.0, 3.0, "", "[1.][S01]a[2]"}}},
      {"rounded to two places", "[0.125][S7]b[0.135]", 1.0, 0.001, "[0.13][S7]b[0.14]",
       {{0.126, 0.136, "S7", "b"}}},
      {"unicode spaces trimmed", "[0][S01]\u3000\u00a0word\u2003[1]", 1.0, 0.0,
       "[0][S01]\u3000\u00a0word\u2003[1]", {{0.0, 1.0, "S01", "word"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In "rounded to two places", 0.125 + 0.001 = 0.126 is written "0.13" and 0.136 is written
    // "0.14", while the segments keep the unrounded times.
    EXPECT_EQ(OffsetTimestampTags(c.text, c.offset), c.tagged);
    // In "text after a lone tag", "[5]" ends the segment and " b[7]" opens none for want of a
    // speaker label. "[1.]" is no time tag to either helper, so that text falls back while its
    // "[2]" still moves to "[3.00]".
    ExpectSegments(ParseSegments(c.text, c.duration, c.offset), c.segments);
  }
}

// Texts of up to a few hundred bytes from pieces that match, almost match or break the rules.
std::string GeneratedText(std::mt19937& random) {
  // The pieces mix well-formed tags, near misses such as "[s01]", "[1.]" and "[1.2.3]", stray
  // brackets, whitespace, multi-byte characters and numbers too long for a double.
  static const std::vector<std::string> pieces = {
      "[0]",  "[12]",   "[3.5]", "[4,25]", "[007.10]", "[S01]", "[S2]", "[S]",  "[s01]", "[1.]",
      "[.5]", "[1.2.3]", "[",    "]",      "[[",       "]]",    " ",    "\n",   "\t",    "hello",
      "a b",  "é",      "\u3000", "9",     "[99999999999999999999.5]", "[1,]", "[S01][S02]", "x[2]",
      // Numbers too large for a double.
      "[" + std::string(320, '9') + "]", "[" + std::string(309, '2') + ",25]"};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 40);
  std::string text;
  // Each text has between 0 and 40 pieces, so an empty text is among the possible cases.
  for (int i = count(random); i > 0; --i) text += pieces[pick(random)];
  return text;
}

TEST(MossSegments, AgreesWithPythonRegularExpressions) {
  // A fixed seed keeps the 400 cases the same on every run.
  std::mt19937 random(24);
  const double offsets[] = {0.0, 0.5, 1195.05, 3.125};
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    texts.push_back(GeneratedText(random));
    // Texts go to the script hex encoded so their exact bytes survive JSON. Every seventh case has
    // a negative duration, and the offsets cycle through four values.
    cases.push_back({{"text", test_support::ToHex(texts.back())},
                     {"offset", offsets[i % 4]},
                     {"duration", i % 7 == 0 ? -1.0 : 2.5}});
  }
  test_support::TempDir dir;
  const auto input = dir.Write("cases.json", cases.dump());
  // The script's output is parsed as one JSON array with an entry per case.
  const auto reference = nlohmann::json::parse(test_support::RunPython(
      "tests/models/moss/segments_reference.py", {input.string()}));
  ASSERT_EQ(reference.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const double offset = cases[i]["offset"];
    EXPECT_EQ(test_support::ToHex(OffsetTimestampTags(texts[i], offset)),
              reference[i]["tagged"].get<std::string>());
    const auto segments = ParseSegments(texts[i], cases[i]["duration"], offset);
    const auto& expected = reference[i]["segments"];
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t s = 0; s < segments.size(); ++s) {
      // Times are compared exactly, so the C++ parsing and arithmetic must yield the same doubles
      // as the Python reference.
      EXPECT_EQ(segments[s].start, expected[s][0].get<double>());
      EXPECT_EQ(segments[s].end, expected[s][1].get<double>());
      EXPECT_EQ(segments[s].speaker, expected[s][2].get<std::string>());
      EXPECT_EQ(test_support::ToHex(segments[s].text), expected[s][3].get<std::string>());
    }
  }
}

TEST(MossSegments, LongTextsAndLongNumbers) {
  const std::string filler(200 * 1024, 'a');
  const std::string digits(200 * 1024, '7');
  // An unclosed segment: no segment, the fallback holds everything.
  const std::string unclosed = "[0][S01]" + filler;
  // The unclosed segment still has its start tag moved.
  EXPECT_EQ(OffsetTimestampTags(unclosed, 1.0), "[1.00][S01]" + filler);
  const auto open = ParseSegments(unclosed, 3.0, 0.0);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].text, unclosed);

  // A long segment between two tags, and one of many short ones.
  const auto one = ParseSegments("[0][S01]" + filler + "[9]", 9.0, 0.0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text.size(), filler.size());
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "[1][S1]ab[2]";
  EXPECT_EQ(ParseSegments(many, 2.0, 0.0).size(), 20000u);
  // Each repetition's "[1]" and "[2]" become "[2.00]" and "[3.00]", three characters longer
  // apiece, hence 6 more per repetition.
  EXPECT_EQ(OffsetTimestampTags(many, 1.0).size(), many.size() + 20000 * 6);

  // A number that overflows a double is no time tag: it stays as written, closes no segment and
  // opens none, so no time is ever infinite.
  struct Overflow {
    const char* name;
    std::string text;
    std::string tagged;  // at offset 0.5
    std::vector<ExpectedSegment> segments;
  };
  const std::string big_tag = "[" + std::string(400, '9') + "]";
  const std::string big_fraction = "[" + std::string(310, '1') + ",5]";
  // In "skipped for the next end", the huge tag is ordinary text, so the segment runs on to "[2]"
  // and keeps it. In "as the start", the huge fraction opens nothing, so "[S01]" has no start and
  // the text falls back to 0.5 to 1.5 s.
  const Overflow overflows[] = {
      {"200 KB of digits", "[" + digits + "]", "[" + digits + "]",
       {{0.5, 1.5, "", "[" + digits + "]"}}},
      {"unclosed", "[" + digits, "[" + digits, {{0.5, 1.5, "", "[" + digits}}},
      {"as the end", "[0][S01]x" + big_tag, "[0.50][S01]x" + big_tag,
       {{0.5, 1.5, "", "[0][S01]x" + big_tag}}},
      {"skipped for the next end", "[0][S01]x" + big_tag + " y[2]",
       "[0.50][S01]x" + big_tag + " y[2.50]",
       {{0.5, 2.5, "S01", "x" + big_tag + " y"}}},
      {"as the start", big_fraction + "[S01]x[2]", big_fraction + "[S01]x[2.50]",
       {{0.5, 1.5, "", big_fraction + "[S01]x[2]"}}},
  };
  for (const auto& c : overflows) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OffsetTimestampTags(c.text, 0.5), c.tagged);
    const auto segments = ParseSegments(c.text, 1.0, 0.5);
    ExpectSegments(segments, c.segments);
    for (const auto& segment : segments) {
      EXPECT_TRUE(std::isfinite(segment.start) && std::isfinite(segment.end));
    }
  }

  // A tag of several hundred digits that is still a finite double is written out in full.
  const std::string big = "1" + std::string(300, '0');
  const std::string tagged = OffsetTimestampTags("[" + big + "]", 1.0);
  ASSERT_GT(tagged.size(), 300u);
  EXPECT_EQ(tagged.substr(0, 4), "[100");
  EXPECT_EQ(tagged.substr(tagged.size() - 4), ".00]");
  EXPECT_EQ(std::strtod(tagged.substr(1, tagged.size() - 2).c_str(), nullptr), 1e300);
}

}  // namespace
}  // namespace moss
