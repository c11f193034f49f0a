#pragma once

// The pieces of ParakeetTranscriber that work without the model: the token tables, the window
// plan, the stitching of overlapping windows and the sentences. Internal to the transcriber; declared here
// so that tests reach them.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "models/parakeet/transcriber.h"

namespace parakeet::detail {

// Windows of `window` samples every `step` samples.
struct WindowPlan {
  std::size_t window = 0;
  std::size_t overlap = 0;
  std::size_t step = 0;
};

// 80,000 samples with 16,000 of overlap for 1199 s or more; otherwise the seconds times 16,000
// (8,000 for 0.5 s or less), overlap min(16,000, window / 2), so a step is at least half a window.
WindowPlan PlanWindows(double chunk_duration);

struct Sentence {
  std::string text;                  // the tokens' texts in decoding order
  std::vector<AlignedToken> tokens;  // stably sorted by start
};

// Groups tokens into sentences by app_port::EndsSentence; the rest after the last end is a
// sentence too.
std::vector<Sentence> TokensToSentences(const std::vector<AlignedToken>& tokens);

// Tokens of `earlier` that end by the midpoint between its last end and the first start of
// `later`, then the tokens of `later` that start from it.
std::vector<AlignedToken> CutAtMidpoint(const std::vector<AlignedToken>& earlier,
                                        const std::vector<AlignedToken>& later);

// Joins on matched pairs (a, b), ascending, a indexing `earlier` from `offset`: the earlier
// window's copies of matched tokens, between matches the side with more tokens (the earlier on a
// tie), after the last match the rest of `later`.
std::vector<AlignedToken> JoinOnPairs(const std::vector<AlignedToken>& earlier,
                                      const std::vector<AlignedToken>& later, std::size_t offset,
                                      const std::vector<std::pair<std::size_t, std::size_t>>& pairs);

// The merged tokens after adding the next window's (starts already in recording time): joined
// on the longest run of matching tokens in the seam, else on their longest common subsequence,
// else cut at the midpoint. Tokens match with equal ids and starts less than 0.5 s apart.
std::vector<AlignedToken> Stitch(const std::vector<AlignedToken>& merged,
                                 const std::vector<AlignedToken>& window);

}  // namespace parakeet::detail
