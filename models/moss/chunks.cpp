/*
 * Splits a recording into chunks of about 1200 s, placing each cut in the quietest 0.1 s near the
 * nominal boundary. PlanChunks walks forward from sample 0 and calls QuietestCut on each chunk's
 * search region; the chunks cover the recording in order, the last ending at its final sample.
 */
#include "models/moss/chunks.h"

#include <algorithm>

#include "models/moss/config.h"

namespace moss {

std::size_t QuietestCut(const float* region, std::size_t length) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < kQuietWindowSamples; ++i) sum += region[i] * region[i];
  // 0.000625 is 1/1600, so each score is the window's mean square; the window at offset 0 sets the
  // first best.
  float best = sum * 0.000625f;
  std::size_t best_offset = 0;
  for (std::size_t offset = 1; offset + kQuietWindowSamples <= length; ++offset) {
    const float entering = region[offset + kQuietWindowSamples - 1];
    const float leaving = region[offset - 1];
    sum = sum + entering * entering;
    sum = sum - leaving * leaving;
    const float score = sum * 0.000625f;
    // Strict less-than keeps the earliest of equally quiet windows.
    if (score < best) {
      best = score;
      best_offset = offset;
    }
  }
  return best_offset + kQuietWindowSamples / 2;
}

std::vector<ChunkSpan> PlanChunks(const std::vector<float>& samples) {
  const std::size_t n = samples.size();
  // 1200 s is 19,200,000 samples at 16 kHz; a recording up to that length comes back whole as one
  // span.
  if (static_cast<float>(n) / static_cast<float>(kSampleRate) <= 1200.0f) return {{0, n, 0.0}};
  std::vector<ChunkSpan> chunks;
  std::size_t c = 0;
  while (c < n) {
    const double start_seconds = static_cast<float>(c) / static_cast<float>(kSampleRate);
    // When the rest fits in one nominal chunk it becomes the last chunk, however short it is.
    if (c + kChunkSamples >= n) {
      chunks.push_back({c, n, start_seconds});
      break;
    }
    const std::size_t region = c + kCutSearchBegin;
    const std::size_t region_end = std::min(c + kCutSearchEnd, n);
    const std::size_t cut = region + QuietestCut(samples.data() + region, region_end - region);
    const std::size_t next = std::max(cut, c + kMinChunkSamples);
    chunks.push_back({c, std::min(next, n), start_seconds});
    c = next;
  }
  return chunks;
}

}  // namespace moss
