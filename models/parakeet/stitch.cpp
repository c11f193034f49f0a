/*
 * Merges the token lists of overlapping audio windows into one timeline and groups the result into
 * sentences. PlanWindows turns a chunk length into window, overlap and step sizes in samples.
 * Stitch adds each new window's tokens to the merged list: it keeps only the tokens near the seam,
 * joins on the longest run of matching tokens or else their longest common subsequence through
 * JoinOnPairs, and falls back to CutAtMidpoint. TokensToSentences then splits the final list
 * wherever app_port::EndsSentence says a sentence ends.
 */
#include "models/parakeet/stitch.h"

#include <algorithm>
#include <cmath>

#include "app_port/sentences.h"

namespace parakeet::detail {
namespace {

// Converts chunk seconds into samples in PlanWindows; at this rate the whole-recording window of
// 80000 samples is 5 s.
constexpr double kSampleRate = 16000.0;
constexpr std::size_t kWholeRecordingWindow = 80000;
constexpr std::size_t kMaxOverlap = 16000;
constexpr double kWholeRecordingSeconds = 1199.0;
// Seconds around the seam that may hold the same words twice.
constexpr double kSeamSeconds = 1.0;
// Two copies of one token, one from each window, count as the same word when their starts differ
// by less than this.
constexpr double kMatchSeconds = 0.5;

// U+2581, the mark a vocabulary entry carries where a word begins.

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

double End(const AlignedToken& token) { return token.start + token.duration; }

bool Matches(const AlignedToken& a, const AlignedToken& b) {
  return a.id == b.id && std::abs(a.start - b.start) < kMatchSeconds;
}

// The first longest run of consecutive matches, as (position in a, position in b) pairs.
Pairs LongestRun(const std::vector<AlignedToken>& a, const std::vector<AlignedToken>& b) {
  std::size_t best = 0;
  std::size_t best_i = 0;
  std::size_t best_j = 0;
  // Tries every pair of start positions and extends a run while tokens keep matching; seams are
  // short, so the cubic cost stays small.
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < b.size(); ++j) {
      std::size_t length = 0;
      while (i + length < a.size() && j + length < b.size() &&
             Matches(a[i + length], b[j + length])) {
        ++length;
      }
      // The strict comparison keeps the earliest of equally long runs.
      if (length > best) {
        best = length;
        best_i = i;
        best_j = j;
      }
    }
  }
  Pairs run;
  // Empty when no token matches.
  for (std::size_t m = 0; m < best; ++m) run.emplace_back(best_i + m, best_j + m);
  return run;
}

// The longest common subsequence under Matches, traced back from the end; ascending pairs.
Pairs CommonSubsequence(const std::vector<AlignedToken>& a, const std::vector<AlignedToken>& b) {
  const std::size_t rows = a.size() + 1;
  const std::size_t columns = b.size() + 1;
  // cell(i, j) holds the length of the longest common subsequence of the first i tokens of a and
  // the first j of b; row and column 0 stay 0.
  std::vector<int> table(rows * columns, 0);
  auto cell = [&](std::size_t i, std::size_t j) -> int& { return table[i * columns + j]; };
  for (std::size_t i = 1; i < rows; ++i) {
    for (std::size_t j = 1; j < columns; ++j) {
      // For example, a = [x, y] and b = [y] give cell(1, 1) = 0 and cell(2, 1) = 1.
      cell(i, j) = Matches(a[i - 1], b[j - 1]) ? cell(i - 1, j - 1) + 1
                                               : std::max(cell(i - 1, j), cell(i, j - 1));
    }
  }
  Pairs pairs;
  // The traceback takes a pair whenever the two tokens match, and otherwise steps toward the
  // larger neighbour; on a tie it drops a token of b.
  for (std::size_t i = a.size(), j = b.size(); i > 0 && j > 0;) {
    if (Matches(a[i - 1], b[j - 1])) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (cell(i - 1, j) > cell(i, j - 1)) {
      --i;
    } else {
      --j;
    }
  }
  // Pairs are collected from the end, so reversing leaves them ascending as JoinOnPairs needs.
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace

WindowPlan PlanWindows(double chunk_duration) {
  WindowPlan plan;
  if (chunk_duration >= kWholeRecordingSeconds) {
    plan.window = kWholeRecordingWindow;
  } else {
    // For example, 10 s gives a window of 160000, an overlap of 16000 and a step of 144000, while
    // 0.5 s or less gives 8000, 4000 and 4000.
    const double samples = chunk_duration > 0.5 ? chunk_duration * kSampleRate : 8000.0;
    plan.window = std::max<std::size_t>(static_cast<std::size_t>(samples), 1);
  }
  plan.overlap = std::min(kMaxOverlap, plan.window / 2);
  plan.step = std::max<std::size_t>(plan.window - plan.overlap, 1);
  return plan;
}

std::vector<Sentence> TokensToSentences(const std::vector<AlignedToken>& tokens) {
  std::vector<Sentence> sentences;
  Sentence current;
  // Sorts the sentence's tokens by start, stores the sentence and starts an empty one.
  auto finish = [&] {
    std::stable_sort(current.tokens.begin(), current.tokens.end(),
                     [](const AlignedToken& a, const AlignedToken& b) { return a.start < b.start; });
    sentences.push_back(std::move(current));
    current = Sentence{};
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    current.text += tokens[i].text;
    current.tokens.push_back(tokens[i]);
    // The last token counts as followed by a word start, so a final period can still end a
    // sentence.
    const bool next_starts_word = i + 1 == tokens.size() || tokens[i + 1].word_start;
    if (app_port::EndsSentence(tokens[i].text, next_starts_word)) finish();
  }
  // Tokens after the last sentence end still form a sentence.
  if (!current.tokens.empty()) finish();
  return sentences;
}

std::vector<AlignedToken> CutAtMidpoint(const std::vector<AlignedToken>& earlier,
                                        const std::vector<AlignedToken>& later) {
  // Both lists must be non-empty; Stitch only calls this once neither is. For example, an earlier
  // end of 10.2 s and a later start of 9.8 s give a cut at 10.0 s.
  const double mid = (End(earlier.back()) + later.front().start) * 0.5;
  std::vector<AlignedToken> out;
  for (const AlignedToken& token : earlier) {
    if (End(token) <= mid) out.push_back(token);
  }
  for (const AlignedToken& token : later) {
    if (token.start >= mid) out.push_back(token);
  }
  return out;
}

std::vector<AlignedToken> JoinOnPairs(const std::vector<AlignedToken>& earlier,
                                      const std::vector<AlignedToken>& later, std::size_t offset,
                                      const Pairs& pairs) {
  // offset turns a position in the seam tail into a position in earlier, so this copies everything
  // before the first match.
  std::vector<AlignedToken> out(earlier.begin(), earlier.begin() + offset + pairs.front().first);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const auto [a, b] = pairs[p];
    out.push_back(earlier[offset + a]);
    if (p + 1 < pairs.size()) {
      const auto [next_a, next_b] = pairs[p + 1];
      // Between two matches, the window that heard more words there keeps them.
      if (next_b - b - 1 > next_a - a - 1) {
        out.insert(out.end(), later.begin() + b + 1, later.begin() + next_b);
      } else {
        out.insert(out.end(), earlier.begin() + offset + a + 1, earlier.begin() + offset + next_a);
      }
    }
  }
  // Everything the later window heard after the last match follows.
  out.insert(out.end(), later.begin() + pairs.back().second + 1, later.end());
  return out;
}

std::vector<AlignedToken> Stitch(const std::vector<AlignedToken>& merged,
                                 const std::vector<AlignedToken>& window) {
  if (merged.empty()) return window;
  if (window.empty()) return merged;
  // If the new window starts at or after the merged end, nothing overlaps and the lists are simply
  // concatenated.
  const double merged_end = End(merged.back());
  const double window_start = window.front().start;
  if (window_start >= merged_end) {
    std::vector<AlignedToken> out = merged;
    out.insert(out.end(), window.begin(), window.end());
    return out;
  }
  // Only the seam can hold words both windows heard.
  std::vector<AlignedToken> tail;
  for (const AlignedToken& token : merged) {
    // The tail is taken as a suffix of merged, so offset below is merged.size() - tail.size();
    // this holds while end times rise along merged.
    if (End(token) > window_start - kSeamSeconds) tail.push_back(token);
  }
  std::vector<AlignedToken> head;
  for (const AlignedToken& token : window) {
    if (token.start < merged_end + kSeamSeconds) head.push_back(token);
  }
  // A side with fewer than two seam tokens gives too little to match on.
  if (tail.size() < 2 || head.size() < 2) return CutAtMidpoint(merged, window);
  const std::size_t offset = merged.size() - tail.size();
  const Pairs run = LongestRun(tail, head);
  // The run is accepted if it covers at least half the tail, by integer division: a tail of 6 or 7
  // needs 3.
  if (run.size() >= tail.size() / 2) return JoinOnPairs(merged, window, offset, run);
  // A shorter run falls back to matches that need not be consecutive.
  const Pairs common = CommonSubsequence(tail, head);
  if (common.empty()) return CutAtMidpoint(merged, window);
  return JoinOnPairs(merged, window, offset, common);
}

}  // namespace parakeet::detail
