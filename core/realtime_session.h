#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/qwen3_asr_transcriber.h"
#include "core/realtime_connection.h"
#include "core/transcription_types.h"
#include "core/worker.h"

namespace qwen3_asr {

// Timing of a Qwen3 realtime session, in 16 kHz samples.
struct RealtimeSettings {
  std::int32_t decode_interval_samples = 16000;  // audio between the starts of two partials
  std::int32_t first_decode_samples = 1600;      // audio before a segment's first partial
  std::int32_t max_segment_samples = 480000;     // longest segment; at least 1
};

// Largest "--decode-interval-ms" and "--first-decode-ms" whose sample count fits in 32 bits.
inline constexpr int kMaxRealtimeMilliseconds = 134217727;
// Largest base64 text one "input_audio_buffer.append" may carry: the websocket message cap, so
// an append is refused the same way whether or not a bridge delivered it.
inline constexpr std::size_t kMaxAppendAudioBytes = std::size_t{16} << 20;

// {interval ms × 16, first ms × 16, seconds × 16000 truncated}. Throws std::invalid_argument
// for an interval below 1 ms, a negative first delay, either above kMaxRealtimeMilliseconds, or
// a segment length outside one sample to 2^31 - 1 samples (NaN included).
RealtimeSettings MakeRealtimeSettings(int decode_interval_ms, int first_decode_ms,
                                      double max_segment_seconds);

// The completed text of a session: each part trimmed, empty parts skipped, one space between
// parts unless either side of the seam is white space or a script written without spaces.
std::string JoinTranscriptParts(const std::vector<std::string>& parts);

// The realtime transcription session of one "/v1/realtime" websocket. Appended audio is cut into
// segments (by commit, "transcription.done" and the maximum length); the growing current segment
// is re-transcribed in the background now and then (partial events) and once more when it is
// closed (final event). Must be owned by a std::shared_ptr: partial decodes hold a weak reference.
class RealtimeSession : public RealtimeConnection {
 public:
  // `worker` and `transcriber` must outlive the session's jobs. Throws std::invalid_argument for
  // negative timings or a maximum segment below one sample.
  RealtimeSession(TranscriptionWorker& worker, const Qwen3ASRTranscriber& transcriber,
                  RealtimeSettings settings, SendFunction send);

  // "session.update", "input_audio_buffer.append", "input_audio_buffer.commit",
  // "transcription.done"; false only after "transcription.done".
  bool Handle(const nlohmann::json& event) override;

 protected:
  // The worker job of one decode: Qwen3ASRTranscriber::Transcribe of the samples.
  virtual TranscriptionWorker::Work Decode(std::vector<float> samples,
                                           TranscriptionOptions options) const;

 private:
  struct Segment {
    std::int32_t id = 0;
    std::int64_t start = 0;               // absolute index of its first sample
    std::int64_t next_decode = 0;         // end sample at which its next partial decode is due
    std::optional<std::string> language;  // forced on its decodes once known
    std::int32_t decode_count = 0;        // decodes whose options were built for it
    std::string text;                     // text of its latest completed decode
    std::string last_partial;             // text of its last partial event
  };

  void Append(const nlohmann::json& audio);
  // Closes every segment that starts before `end`, one final decode each; stops early once the
  // session is cancelled.
  void FinalizeThrough(std::int64_t end);
  // Takes one segment starting before `end` and decodes it; false when there was none.
  bool FinalizeOne(std::int64_t end);
  void StartSegment(std::int64_t start);  // mutex held
  // Starts a partial decode of the current segment when one is due and none is outstanding.
  void MaybeStartRefresh();
  void PartialDone(std::int32_t segment_id, std::optional<TranscriptionResult> result,
                   std::exception_ptr error);
  TranscriptionOptions DecodeOptions(Segment& segment);  // mutex held
  static void ApplyResult(Segment& segment, const TranscriptionResult& result);
  // Retained samples from the segment's start to `end`; mutex held.
  std::vector<float> SegmentSamples(const Segment& segment, std::int64_t end) const;
  std::int64_t LockedEndSample();
  std::int64_t EndSample() const;  // mutex held

  TranscriptionWorker& worker_;
  const Qwen3ASRTranscriber& transcriber_;
  const RealtimeSettings settings_;

  std::mutex mutex_;  // guards every field below
  std::condition_variable refresh_ended_;
  std::optional<std::string> language_;
  std::vector<float> samples_;     // the current segment's audio; nothing before it is kept
  std::int64_t first_sample_ = 0;  // absolute index of samples_[0]
  std::optional<Segment> segment_;
  std::int32_t next_segment_id_ = 0;
  std::vector<std::pair<std::int32_t, std::string>> final_texts_;
  bool refresh_in_flight_ = false;  // a partial decode is queued or running
  bool finalizing_ = false;         // FinalizeThrough is taking segments
};

}  // namespace qwen3_asr
