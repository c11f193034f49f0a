#pragma once

#include <cstdint>
#include <vector>

#include "models/silero_vad/detector.h"
#include "models/silero_vad/timestamps.h"

// Speech ranges for the Cohere transcriber: the VAD's probabilities pooled into blocks of
// 4,096 samples (0.256 s), runs found with a threshold and a silence hysteresis, padded, short
// ones dropped, close ones merged and long ones split. It belongs to the VAD's namespace; the
// Cohere transcriber is its only user.
namespace silero_vad {

struct SpeechSegmentConfig {
  float threshold = 0.0f;           // a block is speech when its pooled probability reaches this
  std::int32_t min_speech_ms = 0;   // shortest kept run (at least one block)
  std::int32_t min_silence_ms = 0;  // silence that ends a run (at least one block)
  std::int32_t speech_pad_ms = 0;   // padding before and after each run (whole blocks)
  float merge_gap_seconds = 0.0f;   // runs at most this far apart are merged
  float max_chunk_seconds = 0.0f;   // longest range; longer runs are cut (at least one sample)
};

// The ranges [start, end) in samples, in order, for one probability per 512-sample window of a
// recording of total_samples samples. Windows after the last whole block of 8 are ignored.
// Settings too large for their integer counts saturate, so a huge max_chunk_seconds never cuts;
// a NaN probability is never speech.
std::vector<Timestamp> SegmentProbabilities(const std::vector<float>& probabilities,
                                            std::int64_t total_samples,
                                            const SpeechSegmentConfig& config);

// SegmentProbabilities over the VAD's probabilities of the samples (16 kHz mono).
std::vector<Timestamp> SegmentSpeech(const SileroVAD& vad, const std::vector<float>& samples,
                                     const SpeechSegmentConfig& config);

}  // namespace silero_vad
