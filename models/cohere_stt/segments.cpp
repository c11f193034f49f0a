/*
 * Turns one VAD probability per window into sample ranges. Windows are pooled eight to a block,
 * and thresholded blocks form runs that the `close` lambda pads, checks for length and records.
 * The runs are then merged when close or split when long, counted in samples. SegmentSpeech only
 * hands the VAD's probabilities and the sample count to SegmentProbabilities.
 */
#include "models/cohere_stt/segments.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace silero_vad {
namespace {

constexpr int kWindowsPerBlock = 8;
constexpr std::int64_t kBlockSamples = 4096;
constexpr float kSamplesPerSecond = 16000.0f;

// A float truncated toward zero into [low, high]; NaN gives 0 clamped into the range.
template <typename Integer>
Integer Saturate(float value, Integer low, Integer high) {
  if (std::isnan(value)) value = 0.0f;
  if (value <= static_cast<float>(low)) return low;
  if (value >= static_cast<float>(high)) return high;
  return static_cast<Integer>(value);
}

// Milliseconds as a (fractional) number of blocks, in single precision.
float Blocks(std::int32_t ms) { return (static_cast<float>(ms) / 1000.0f) / 0.256f; }

// Caps every block count derived from a setting at the int32 maximum.
constexpr std::int64_t kMaxBlocks = std::numeric_limits<std::int32_t>::max();

}  // namespace

std::vector<Timestamp> SegmentProbabilities(const std::vector<float>& probabilities,
                                            std::int64_t total_samples,
                                            const SpeechSegmentConfig& config) {
  // Integer division drops the trailing partial block; 20 windows give 2 blocks.
  const std::int64_t blocks = static_cast<std::int64_t>(probabilities.size()) / kWindowsPerBlock;
  std::vector<float> pooled(blocks);
  for (std::int64_t b = 0; b < blocks; ++b) {
    // The chance that at least one window of the block is speech.
    float silent = 1.0f;
    for (int w = 0; w < kWindowsPerBlock; ++w)
      silent *= 1.0f - probabilities[b * kWindowsPerBlock + w];
    // Eight windows at 0.1 each give 1 − 0.9^8 ≈ 0.57.
    pooled[b] = 1.0f - silent;
  }
  const std::int64_t min_speech = std::max<std::int64_t>(
      1, Saturate<std::int64_t>(std::ceil(Blocks(config.min_speech_ms)), 0, kMaxBlocks));
  const std::int64_t min_silence = std::max<std::int64_t>(
      1, Saturate<std::int64_t>(std::ceil(Blocks(config.min_silence_ms)), 0, kMaxBlocks));
  // Padding is truncated rather than rounded up, so 300 ms gives 1.17, which becomes 1 block on
  // each side.
  const std::int64_t pad = Saturate<std::int64_t>(Blocks(config.speech_pad_ms), 0, kMaxBlocks);

  std::vector<Timestamp> runs;
  std::int64_t first = 0;
  // last < 0 means no run is open; first is read only while one is.
  std::int64_t last = -1;
  auto close = [&] {
    // The run ends pad blocks after its last speech block, clamped to the blocks seen; the sample
    // end is clamped again to total_samples.
    const std::int64_t end_block = std::min(last + pad + 1, blocks);
    const std::int64_t start = first * kBlockSamples;
    const std::int64_t end = std::min(end_block * kBlockSamples, total_samples);
    // The minimum length is counted in blocks with the padding included; start < end drops a run
    // that lies wholly at or past total_samples.
    if (end_block - first >= min_speech && start < end) runs.push_back({start, end});
    last = -1;
  };
  for (std::int64_t b = 0; b < blocks; ++b) {
    if (config.threshold <= pooled[b]) {  // false for NaN
      if (last < 0) first = std::max<std::int64_t>(b - pad, 0);
      last = b;
    } else if (last >= 0 && b - last >= min_silence) {
      close();
    }
  }
  if (last >= 0) close();

  const std::int64_t gap = Saturate<std::int64_t>(config.merge_gap_seconds * kSamplesPerSecond,
                                                  std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max());
  // max_len is at least one sample, so the split loop always advances.
  const std::int64_t max_len =
      std::max<std::int32_t>(1, Saturate<std::int32_t>(config.max_chunk_seconds * kSamplesPerSecond,
                                                       std::numeric_limits<std::int32_t>::min(),
                                                       std::numeric_limits<std::int32_t>::max()));
  std::vector<Timestamp> ranges;
  for (const Timestamp& run : runs) {
    // A run joins the previous range only when the gap fits and the joined range stays within
    // max_len; otherwise it starts new ranges.
    if (!ranges.empty() && run.start - ranges.back().end <= gap &&
        run.end - ranges.back().start <= max_len) {
      ranges.back().end = run.end;
      continue;
    }
    // Run [0, 10000) with max_len 4096 gives [0, 4096), [4096, 8192) and [8192, 10000).
    for (std::int64_t s = run.start; s < run.end; s += max_len) {
      ranges.push_back({s, std::min(s + max_len, run.end)});
    }
  }
  return ranges;
}

std::vector<Timestamp> SegmentSpeech(const SileroVAD& vad, const std::vector<float>& samples,
                                     const SpeechSegmentConfig& config) {
  return SegmentProbabilities(vad.PredictProbabilities(samples),
                              static_cast<std::int64_t>(samples.size()), config);
}

}  // namespace silero_vad
