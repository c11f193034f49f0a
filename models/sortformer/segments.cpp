#include "models/sortformer/segments.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace sortformer {
namespace {

// The kept runs of one speaker, in time order, before merging.
std::vector<Segment> SpeakerRuns(const std::vector<float>& probabilities, int frames, int speakers,
                                 int speaker, float frame_duration, float threshold,
                                 float min_duration) {
  std::vector<Segment> runs;
  int open = -1;
  auto close = [&](int end_frame) {
    const float start = frame_duration * static_cast<float>(open);
    const float end = frame_duration * static_cast<float>(end_frame);
    if (end - start >= min_duration) runs.push_back({start, end, speaker});
    open = -1;
  };
  for (int i = 0; i < frames; ++i) {
    const float p = probabilities[static_cast<std::size_t>(i) * speakers + speaker];
    // A NaN compares false and so neither opens nor continues a run.
    if (p > threshold) {
      if (open < 0) open = i;
    } else if (open >= 0) {
      close(i);
    }
  }
  if (open >= 0) close(frames);
  return runs;
}

// Joins each run to the last kept one when the gap to that one's end is at most merge_gap, so
// merges chain.
std::vector<Segment> Merged(const std::vector<Segment>& runs, float merge_gap) {
  if (merge_gap <= 0.0f || runs.size() < 2) return runs;
  std::vector<Segment> merged{runs.front()};
  for (std::size_t i = 1; i < runs.size(); ++i) {
    Segment& last = merged.back();
    if (runs[i].start - last.end <= merge_gap) {
      last.end = runs[i].end;
    } else {
      merged.push_back(runs[i]);
    }
  }
  return merged;
}

}  // namespace

std::vector<Segment> ProbabilitiesToSegments(const std::vector<float>& probabilities, int frames,
                                             int speakers, float frame_duration, float threshold,
                                             float min_duration, float merge_gap) {
  if (frames <= 0 || speakers <= 0) return {};
  if (probabilities.size() / static_cast<std::size_t>(speakers) <
      static_cast<std::size_t>(frames)) {
    throw std::invalid_argument("speaker probabilities hold fewer than frames * speakers values");
  }
  std::vector<Segment> segments;
  for (int k = 0; k < speakers; ++k) {
    const std::vector<Segment> turns = Merged(
        SpeakerRuns(probabilities, frames, speakers, k, frame_duration, threshold, min_duration),
        merge_gap);
    segments.insert(segments.end(), turns.begin(), turns.end());
  }
  // Stable: equal starts keep speaker order.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.start < b.start; });
  return segments;
}

}  // namespace sortformer
