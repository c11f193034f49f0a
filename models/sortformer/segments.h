#pragma once

#include <cstdint>
#include <vector>

namespace sortformer {

// One speaker turn, in seconds; `end` is the start of the first frame after the turn.
struct Segment {
  float start = 0.0f;
  float end = 0.0f;
  std::int32_t speaker = 0;  // column of the probability block
};

// Speaker turns of a block of frame-major probabilities (speaker k of frame i at
// i * speakers + k): per speaker, the runs of frames strictly above `threshold`, runs shorter than
// `min_duration` dropped, then runs at most `merge_gap` apart joined (0 turns merging off); all
// turns sorted stably by start. Times count from frame 0 of the block. frames or speakers <= 0
// give no turns; fewer than frames * speakers values throw std::invalid_argument.
std::vector<Segment> ProbabilitiesToSegments(const std::vector<float>& probabilities, int frames,
                                             int speakers, float frame_duration, float threshold,
                                             float min_duration, float merge_gap);

}  // namespace sortformer
