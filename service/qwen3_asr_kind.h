#pragma once

#include <string>

#include "service/served_model.h"

namespace asr_service {

// Loads one model kind from its directory (on the worker thread).
using ModelFactory = decltype(ServedKind::factory);

// The realtime timing options of qwen3_asr_httpd, at their defaults until the command line sets
// them.
struct RealtimeTiming {
  int decode_interval_ms = 1000;      // "--decode-interval-ms"
  int first_decode_ms = 100;          // "--first-decode-ms"
  double max_segment_seconds = 30.0;  // "--max-segment-seconds"
};

// Refuses timing whose sample counts would not fit their 32-bit fields, checking the interval,
// the first-decode delay and the segment length in that order (std::invalid_argument naming the
// option).
void ValidateRealtimeTiming(const RealtimeTiming& timing);

// Longest upload the "qwen3_asr" kind transcribes, in seconds: its audio encoder and prefill
// take the whole recording at once, and memory grows with it (at the 0.6B size, about 2.3 GB at
// one minute and 4.7 GB at this length).
inline constexpr int kMaxQwen3UploadSeconds = 300;

// The "qwen3_asr" kind: Qwen3-ASR uploads on "/v1/audio/transcriptions" and realtime sessions on
// "/v1/realtime". Its three timing options write into `timing`, which must outlive Serve. Uploads
// longer than kMaxQwen3UploadSeconds, or whose prompt leaves the decoder's context no room, are
// refused before their job.
ServedKind Qwen3AsrKind(RealtimeTiming& timing);

// A kind named `name` with `factory`, taking the options and validator of `base`, so every kind
// of one server accepts and checks the same command line.
ServedKind KindLike(const ServedKind& base, std::string name, ModelFactory factory);

// A placeholder for a kind this build does not serve: its name is listed and selectable, and
// selecting it is refused as a command-line error after `base`'s own checks.
ServedKind UnservedKind(const ServedKind& base, std::string name);

}  // namespace asr_service
