#pragma once

#include <cstddef>
#include <vector>

namespace moss {

// Recordings up to 1200 s are one chunk; longer ones are cut about every 1200 s.
inline constexpr std::size_t kChunkSamples = 19200000;
// The cut is searched from 1195 s to 1205 s after the chunk's start...
inline constexpr std::size_t kCutSearchBegin = 19120000;
inline constexpr std::size_t kCutSearchEnd = 19280000;
// ...for the quietest window of 0.1 s; every chunk but the last is at least 1 s long.
inline constexpr std::size_t kQuietWindowSamples = 1600;
inline constexpr std::size_t kMinChunkSamples = 16000;

// Samples [begin, end) of a recording, and where the chunk starts in seconds.
struct ChunkSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  double start_seconds = 0.0;
};

// The middle of the quietest 1600-sample window of region[0, length) (length >= 1600): windows
// at every offset, scored by a running single-precision sum of squares (the entering sample's
// square added, the leaving one's subtracted) times 1/1600; the first lowest window wins.
std::size_t QuietestCut(const float* region, std::size_t length);

// The chunks of a recording of samples.size() samples (at least 1), in order, covering it.
std::vector<ChunkSpan> PlanChunks(const std::vector<float>& samples);

}  // namespace moss
