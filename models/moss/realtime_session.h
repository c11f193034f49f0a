#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/realtime_connection.h"
#include "core/transcription_types.h"
#include "core/worker.h"
#include "models/moss/transcriber.h"

namespace moss {

// Token budget of a realtime decode of `samples` samples: 32 per second for a final window (at
// least 96), 16 per second for a preview (at least 48), never above 1024.
std::int32_t RealtimeTokenBudget(bool final, std::size_t samples);

// The realtime session of one "/v1/realtime" websocket of the MOSS server. Appended audio is cut
// into 4 s final windows, each decoded once as one window whose tags are moved to stream time;
// between finals, previews of the last 2.5 s (at most one a second) show text early. Commit and
// "transcription.done" decode what is pending. At most one decode is in flight. At most
// qwen3_asr::kMaxRealtimeBacklogSamples wait for a final window: an append beyond them waits on
// the websocket thread, starting final windows one after another, until all of it is taken. Must
// be owned by a std::shared_ptr: automatic decodes hold a weak reference.
class MossRealtimeSession : public qwen3_asr::RealtimeConnection {
 public:
  // Steady-clock time in nanoseconds; tests step it instead of sleeping.
  using Clock = std::function<std::int64_t()>;

  // One decode request: a final window (final = 1) or a preview.
  struct Decode {
    int final = 0;
    int segment_index = 0;
    std::vector<float> samples;
    double offset_seconds = 0.0;  // of its first sample in the stream
  };

  // `worker` and `transcriber` must outlive the session's jobs.
  MossRealtimeSession(qwen3_asr::TranscriptionWorker& worker, const MossTranscriber& transcriber,
                      qwen3_asr::SendFunction send, Clock clock = SteadyNanoseconds);

  // "session.update", "input_audio_buffer.append", "input_audio_buffer.commit",
  // "transcription.done"; false only after "transcription.done".
  bool Handle(const nlohmann::json& event) override;

  static std::int64_t SteadyNanoseconds();

 private:
  void Append(const nlohmann::json& audio);
  // Queues an automatic decode; its completion publishes it and ends it.
  void SubmitAutomatic(const Decode& decode, MossOptions options);
  void EndDecode();  // clears the in-flight mark and wakes the waiters
  std::optional<Decode> NextDecode();          // lock held
  Decode TakeFinalWindow(int samples);          // lock held
  MossOptions DecodeOptions(const Decode& decode) const;  // lock held
  qwen3_asr::TranscriptionWorker::Work DecodeJob(const Decode& decode, MossOptions options) const;
  // Decodes everything pending as final windows, blocking the calling thread.
  void Flush();
  // Stores a final and sends the segment event (a preview is only sent).
  void Publish(const Decode& decode, const qwen3_asr::TranscriptionResult& result);

  qwen3_asr::TranscriptionWorker& worker_;
  const MossTranscriber& transcriber_;
  const Clock clock_;

  std::mutex mutex_;  // guards every field below
  std::condition_variable decode_ended_;
  std::optional<std::string> prompt_;
  // Appended, not yet taken by a final window. A window is taken from the front without moving
  // the rest, and the memory held follows what is pending.
  std::deque<float> pending_;
  std::int64_t first_pending_ = 0;  // stream index of pending_[0]
  int next_window_ = 0;             // segment id of the next final window and of previews
  bool in_flight_ = false;
  std::int64_t last_decode_start_ns_ = 0;  // of automatic decodes only
  bool started_ = false;                   // an automatic decode has been started
  std::vector<std::string> final_texts_;   // non-empty final texts, in window order
  std::vector<qwen3_asr::SpeakerSegment> final_segments_;
};

}  // namespace moss
