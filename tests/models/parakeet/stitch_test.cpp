/*
 * Tests the pieces that turn overlapping recognition windows into one transcript. PlanWindows maps
 * a chunk duration in seconds to a window, an overlap and a step in samples. TokensToSentences
 * groups aligned tokens into sentences at end marks. Stitch appends a window's tokens to those
 * already merged: it joins on a long identical run or on common-subsequence pairs through
 * JoinOnPairs, and otherwise cuts both lists with CutAtMidpoint. Keys compares tokens by id and
 * start time.
 */
#include "models/parakeet/stitch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace parakeet::detail {
namespace {

// The default 0.08 s duration is one encoder frame, and a token starts a word unless word_start is
// false.
AlignedToken Token(int id, double start, double duration = 0.08, std::string text = "",
                   bool word_start = true) {
  return AlignedToken{id, std::move(text), start, duration, word_start};
}

// (id, start) of every token, for comparing lists.
std::vector<std::pair<int, double>> Keys(const std::vector<AlignedToken>& tokens) {
  std::vector<std::pair<int, double>> keys;
  for (const auto& t : tokens) keys.emplace_back(t.id, t.start);
  return keys;
}

TEST(PlanWindows, WholeRecordingModeAndWindowLengths) {
  struct Case {
    const char* name;
    double chunk_duration;
    std::size_t window;
    std::size_t overlap;
    std::size_t step;
  };
  // In every case step is window minus overlap. At 16000 samples per second, 2 s gives a
  // 32000-sample window with a 16000-sample overlap, and 300 s gives a 4800000-sample window. 1200
  // and 1199 share the 80000-sample plan, while 0.3, zero, negative and NaN all fall back to 8000
  // samples with half of them overlapped.
  const std::vector<Case> cases = {
      {"default", 1200.0, 80000, 16000, 64000},
      {"1199 selects whole-recording mode", 1199.0, 80000, 16000, 64000},
      {"2 s", 2.0, 32000, 16000, 16000},
      {"300 s", 300.0, 4800000, 16000, 4784000},
      {"short window keeps half a window of step", 0.3, 8000, 4000, 4000},
      {"zero", 0.0, 8000, 4000, 4000},
      {"negative", -5.0, 8000, 4000, 4000},
      {"not a number", std::nan(""), 8000, 4000, 4000},
      {"one second", 1.0, 16000, 8000, 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowPlan plan = PlanWindows(c.chunk_duration);
    EXPECT_EQ(plan.window, c.window);
    EXPECT_EQ(plan.overlap, c.overlap);
    EXPECT_EQ(plan.step, c.step);
  }
}

TEST(TokensToSentences, EndsOnMarksAndWordStarts) {
  struct Case {
    const char* name;
    std::vector<AlignedToken> tokens;
    std::vector<std::string> sentences;
  };
  // A full stop before a piece that starts no word does not end the sentence, so " 3." and "5"
  // stay together. A question mark, and the ideographic and fullwidth marks, end the sentence even
  // there.
  const std::vector<Case> cases = {
      {"full stop before a piece that starts no word",
       {Token(0, 0.0, 0.08, " 3."), Token(1, 0.08, 0.08, "5", false),
        Token(2, 0.16, 0.08, " a.")},
       {" 3.5 a."}},
      {"3. at the end", {Token(0, 0.0, 0.08, " 3.")}, {" 3."}},
      {"question mark inside a word",
       {Token(0, 0.0, 0.08, " wh?"), Token(1, 0.08, 0.08, "at", false)},
       {" wh?", "at"}},
      {"ideographic and fullwidth marks",
       {Token(0, 0.0, 0.08, "\u3002"), Token(1, 0.08, 0.08, "\uFF1F", false),
        Token(2, 0.16, 0.08, "\uFF01", false), Token(3, 0.24, 0.08, "x", false)},
       {"\u3002", "\uFF1F", "\uFF01", "x"}},
      {"no end mark", {Token(0, 0.0, 0.08, " a"), Token(1, 0.08, 0.08, " b")}, {" a b"}},
      {"no tokens", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (const Sentence& s : TokensToSentences(c.tokens)) texts.push_back(s.text);
    EXPECT_EQ(texts, c.sentences);
  }
}

// The text follows input order; the tokens are then sorted by start, with ties kept in input
// order, as for tokens 0 and 2, which both start at 0.5.
TEST(TokensToSentences, SortsEachSentenceStablyByStartAfterBuildingItsText) {
  const std::vector<AlignedToken> tokens = {Token(0, 0.5, 0.08, " b"), Token(1, 0.1, 0.08, " a"),
                                            Token(2, 0.5, 0.08, " c."), Token(3, 0.9, 0.08, " d")};
  const std::vector<Sentence> sentences = TokensToSentences(tokens);
  ASSERT_EQ(sentences.size(), 2u);
  EXPECT_EQ(sentences[0].text, " b a c.");
  EXPECT_EQ(Keys(sentences[0].tokens),
            (std::vector<std::pair<int, double>>{{1, 0.1}, {0, 0.5}, {2, 0.5}}));
  EXPECT_EQ(sentences[1].text, " d");
}

TEST(Stitch, JoinsOverlappingWindows) {
  using Keyed = std::vector<std::pair<int, double>>;
  struct Case {
    const char* name;
    std::vector<AlignedToken> merged;
    std::vector<AlignedToken> window;
    Keyed expected;
  };
  // Token 2 ends at 0.58, so a later start of 0.58 counts as no overlap and the window is appended
  // whole. In the identical seam the run 2, 3, 4 matches, so only 5 joins.
  const std::vector<Case> cases = {
      {"disjoint", {Token(1, 0.0), Token(2, 0.5)}, {Token(3, 2.0)}, {{1, 0.0}, {2, 0.5}, {3, 2.0}}},
      {"touching: the later starts at the earlier's end",
       {Token(1, 0.0), Token(2, 0.5)},
       {Token(3, 0.58), Token(4, 0.7)},
       {{1, 0.0}, {2, 0.5}, {3, 0.58}, {4, 0.7}}},
      {"identical seam keeps the earlier copies",
       {Token(1, 1.0), Token(2, 1.2), Token(3, 1.4), Token(4, 1.6)},
       {Token(2, 1.25), Token(3, 1.45), Token(4, 1.65), Token(5, 1.85)},
       {{1, 1.0}, {2, 1.2}, {3, 1.4}, {4, 1.6}, {5, 1.85}}},
      {"one-token seam cuts at the midpoint",
       {Token(1, 0.0, 0.1), Token(2, 2.0, 0.4)},
       {Token(3, 2.2), Token(4, 2.5)},
       // The earlier ends at 2.4, the later starts at 2.2: mid 2.3 drops token 2 and token 3.
       {{1, 0.0}, {4, 2.5}}},
      {"short run falls back to the common subsequence",
       // Seam of 6 earlier tokens; the longest run is 1 (< 3), the common subsequence 3 pairs:
       // 1, 3 and 5 match, the later window has 2 tokens where the earlier has 1 between 3 and 5.
       {Token(1, 1.0), Token(2, 1.1), Token(3, 1.2), Token(4, 1.3), Token(5, 1.4), Token(6, 1.5)},
       {Token(1, 1.05), Token(9, 1.1), Token(3, 1.2), Token(7, 1.25), Token(8, 1.3),
        Token(5, 1.45), Token(10, 1.7)},
       {{1, 1.0}, {2, 1.1}, {3, 1.2}, {7, 1.25}, {8, 1.3}, {5, 1.4}, {10, 1.7}}},
      {"common subsequence tie: the trace steps left first, keeping the later match",
       // Runs of 1 < 2; two subsequences of length 1, 1-1 at (0, 1) and 2-2 at (1, 0). On equal
       // cells the trace moves along the later window, so it finds (1, 0).
       {Token(1, 1.0), Token(2, 1.1), Token(5, 1.2), Token(6, 1.3)},
       {Token(2, 1.05), Token(1, 1.1), Token(7, 1.4), Token(8, 1.5)},
       {{1, 1.0}, {2, 1.1}, {1, 1.1}, {7, 1.4}, {8, 1.5}}},
      {"no match at all cuts at the midpoint",
       {Token(1, 1.0), Token(2, 1.2), Token(3, 1.4)},
       {Token(7, 1.3), Token(8, 1.5), Token(9, 1.7)},
       // Earlier end 1.48, later start 1.3: mid 1.39.
       {{1, 1.0}, {2, 1.2}, {8, 1.5}, {9, 1.7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keys(Stitch(c.merged, c.window)), c.expected);
  }
  // An empty side leaves the other list unchanged.
  EXPECT_EQ(Keys(Stitch({}, {Token(1, 0.0)})), (Keyed{{1, 0.0}}));
  EXPECT_EQ(Keys(Stitch({Token(1, 0.0)}, {})), (Keyed{{1, 0.0}}));
}

TEST(JoinOnPairs, BetweenMatchesTheLongerSideWinsAndATieKeepsTheEarlier) {
  const std::vector<AlignedToken> earlier = {Token(0, 0.0), Token(1, 1.0), Token(20, 1.1),
                                             Token(2, 1.2), Token(21, 1.3), Token(3, 1.4)};
  const std::vector<AlignedToken> later = {Token(1, 1.0), Token(30, 1.1), Token(2, 1.2),
                                           Token(31, 1.3), Token(32, 1.35), Token(3, 1.4),
                                           Token(4, 1.6)};
  // Pairs index earlier from offset 1: (0, 0) is token 1, (2, 2) token 2, (4, 5) token 3.
  const auto joined = JoinOnPairs(earlier, later, 1, {{0, 0}, {2, 2}, {4, 5}});
  // Before the first pair the earlier side is kept (token 0), and after the last pair the later
  // side is kept (token 4). Between (0, 0) and (2, 2) each side has one token, so the earlier 20
  // stays; between (2, 2) and (4, 5) the later side's two tokens beat the earlier side's one.
  EXPECT_EQ(Keys(joined), (std::vector<std::pair<int, double>>{{0, 0.0},
                                                               {1, 1.0},
                                                               {20, 1.1},
                                                               {2, 1.2},
                                                               {31, 1.3},
                                                               {32, 1.35},
                                                               {3, 1.4},
                                                               {4, 1.6}}));
}

// A start equal to the midpoint counts as after it, so token 4 stays; token 2 ends past the
// midpoint and token 3 starts before it, so both are dropped.
TEST(CutAtMidpoint, KeepsWhatEndsBeforeAndStartsAfter) {
  const auto cut = CutAtMidpoint({Token(1, 0.0, 1.0), Token(2, 1.0, 1.0)},
                                 {Token(3, 1.0, 0.5), Token(4, 1.5, 0.5)});
  // Earlier end 2.0, later start 1.0: mid 1.5 keeps token 1 (ends 1.0) and token 4 (starts 1.5).
  EXPECT_EQ(Keys(cut), (std::vector<std::pair<int, double>>{{1, 0.0}, {4, 1.5}}));
}

}  // namespace
}  // namespace parakeet::detail
