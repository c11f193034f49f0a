#pragma once

#include <cstdint>
#include <vector>

namespace silero_vad {

// How speech probabilities become speech ranges. The field names are those of the form fields
// and configuration keys that set them.
struct TimestampOptions {
  float threshold = 0.5f;                      // a chunk whose probability reaches this is speech
  std::int32_t min_speech_duration_ms = 250;   // shorter speech ranges are dropped
  std::int32_t min_silence_duration_ms = 100;  // silence needed before a speech range ends
  std::int32_t speech_pad_ms = 30;             // added on both sides of every range
};

// One speech range in samples at 16 kHz: [start, end).
struct Timestamp {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Speech ranges from one probability per 512-sample chunk (element i starts at sample 512 i) of a
// signal of `total_samples` samples, zero-padded to whole chunks. Hysteresis between the threshold
// and 0.15 below it, minimum speech and silence lengths, then padding; ranges that touch or
// overlap after padding merge. Increasing and non-overlapping. NaN probabilities change nothing.
std::vector<Timestamp> ProbabilitiesToTimestamps(const std::vector<float>& probabilities,
                                                 std::int64_t total_samples,
                                                 const TimestampOptions& options);

}  // namespace silero_vad
