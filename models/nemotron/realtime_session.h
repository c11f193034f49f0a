#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/realtime_connection.h"
#include "core/transcription_types.h"
#include "core/worker.h"
#include "models/nemotron/stream.h"
#include "models/nemotron/transcriber.h"

namespace nemotron {

// Encoder frames per step for a "chunk_ms" request: the value snapped to the nearest of 80, 160,
// 320, 560 and 1120 ms (a tie takes the smaller), divided by the frame length and rounded, halves
// away from zero. 0 when frames are longer than twice the snapped step.
int ChunkFramesForMilliseconds(double chunk_ms, double frame_seconds);

// The realtime session of one "/v1/realtime" websocket of the Nemotron server: one stream for the
// whole session, fed by the appended audio through at most one decode in flight; audio that
// arrives meanwhile waits and goes into the next decode (at most ten seconds of it), which the
// completion submits. Partial
// events follow each change of the running text; a commit blocks the websocket thread until the
// stream is finished and sends the final text with its sentences. Settings ("language",
// "chunk_ms") apply before the first audio. At most 24 hours of audio per session, and at most
// qwen3_asr::kMaxRealtimeBacklogSamples waiting or in the decode in flight: an append beyond them
// waits on the websocket thread until decodes have taken all of it. Must be owned by a
// std::shared_ptr: decode completions hold a weak reference.
class NemotronRealtimeSession : public qwen3_asr::RealtimeConnection {
 public:
  // `worker` and `transcriber` must outlive the session's jobs.
  NemotronRealtimeSession(qwen3_asr::TranscriptionWorker& worker,
                          const NemotronTranscriber& transcriber, qwen3_asr::SendFunction send);

  // "session.update", "input_audio_buffer.append", "input_audio_buffer.commit",
  // "transcription.done"; false only after "transcription.done". Throws std::invalid_argument
  // when the requested chunk size is no whole frame (frames longer than 160 ms).
  bool Handle(const nlohmann::json& event) override;

 private:
  void Update(const nlohmann::json& event);
  void Append(const nlohmann::json& audio);
  // Hands the pending samples to one decode job; the lock must be held and no decode in flight.
  // When the job cannot be queued, the session fails and the exception is rethrown.
  void SubmitDecode();
  // Runs on the worker thread after a partial decode.
  void DecodeEnded(std::optional<qwen3_asr::TranscriptionResult> result, std::exception_ptr error);
  // Reports a decode's failure or sends its partial text; throws nothing.
  void SendOutcome(std::exception_ptr error, const std::optional<std::string>& partial);
  std::size_t Backlog() const;  // samples pending or in the decode in flight; lock held
  // The commit: waits for the decode in flight, then finishes the stream through the worker.
  void Finish();
  void CreateStream();  // lock held

  qwen3_asr::TranscriptionWorker& worker_;
  const NemotronTranscriber& transcriber_;

  std::mutex mutex_;  // guards every field below
  std::condition_variable decode_ended_;
  NemotronOptions settings_;
  std::shared_ptr<NemotronStream> stream_;  // shared with the decode jobs; touched only by them
  std::deque<float> pending_;               // appended, not yet handed to a decode
  std::int64_t total_samples_ = 0;          // every sample accepted
  bool in_flight_ = false;
  std::size_t in_flight_samples_ = 0;       // handed to the decode in flight
  bool committed_ = false;
  bool failed_ = false;
  std::string last_partial_;
  qwen3_asr::TranscriptionResult final_;
};

}  // namespace nemotron
