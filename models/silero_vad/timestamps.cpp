/*
 * Turns one speech probability per 512-sample chunk into speech ranges in samples. A single scan
 * opens a range at the first chunk reaching the threshold and closes it once enough quiet chunks
 * follow, keeping it only if long enough. A range still open at the end runs to the signal's end.
 * Kept ranges are then padded, clipped to the signal and merged.
 */
#include "models/silero_vad/timestamps.h"

#include <algorithm>
#include <cmath>

namespace silero_vad {

namespace {

constexpr std::int64_t kChunkSamples = 512;
constexpr float kSamplesPerMs = 16000.0f / 1000.0f;

}  // namespace

std::vector<Timestamp> ProbabilitiesToTimestamps(const std::vector<float>& probabilities,
                                                 std::int64_t total_samples,
                                                 const TimestampOptions& options) {
  std::vector<Timestamp> result;
  if (probabilities.empty()) return result;

  // A range ends only once the probability falls below this lower threshold, so values that
  // hover just under the threshold do not split one utterance.
  const float negative_threshold = std::max(options.threshold + -0.15f, 0.01f);
  const float min_speech = static_cast<float>(options.min_speech_duration_ms) * kSamplesPerMs;
  const float min_silence = static_cast<float>(options.min_silence_duration_ms) * kSamplesPerMs;
  const auto padding =
      static_cast<std::int64_t>(static_cast<float>(options.speech_pad_ms) * kSamplesPerMs);

  std::vector<Timestamp> raw;
  bool triggered = false;
  std::int64_t start = 0;
  std::int64_t pending_end = 0;  // 0: no silence has begun
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const float p = probabilities[i];
    if (std::isnan(p)) continue;
    const std::int64_t position = kChunkSamples * static_cast<std::int64_t>(i);
    if (!triggered) {
      if (p >= options.threshold) {
        triggered = true;
        start = position;
        pending_end = 0;
      }
      continue;
    }
    if (p >= options.threshold) {
      pending_end = 0;
      continue;
    }
    // Between the two thresholds nothing changes: a silence already begun keeps counting, and one
    // not yet begun does not start.
    if (p >= negative_threshold) continue;
    if (pending_end == 0) pending_end = position;
    // With the default 100 ms (1600 samples), a silence starting at chunk 10 (sample 5120) closes
    // the range at chunk 14, since 7168 - 5120 = 2048 reaches 1600 and chunk 13's 1536 does not.
    // The range then ends at 5120.
    if (static_cast<float>(position - pending_end) >= min_silence) {
      if (static_cast<float>(pending_end - start) >= min_speech)
        raw.push_back({start, pending_end});
      triggered = false;
      pending_end = 0;
    }
  }
  if (triggered) {
    const std::int64_t end =
        std::min(kChunkSamples * static_cast<std::int64_t>(probabilities.size()), total_samples);
    if (static_cast<float>(end - start) >= min_speech) raw.push_back({start, end});
  }

  for (const auto& range : raw) {
    const std::int64_t padded_start = std::max<std::int64_t>(range.start - padding, 0);
    const std::int64_t padded_end = std::min(range.end + padding, total_samples);
    // Ranges arrive in increasing order, so only the last kept range can overlap the next one.
    if (!result.empty() && padded_start <= result.back().end) {
      result.back().end = std::max(result.back().end, padded_end);
    } else {
      result.push_back({padded_start, padded_end});
    }
  }
  return result;
}

}  // namespace silero_vad
