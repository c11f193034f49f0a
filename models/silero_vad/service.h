#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "models/silero_vad/detector.h"
#include "models/silero_vad/timestamps.h"

struct mg_context;

namespace qwen3_asr {
class TranscriptionWorker;
}

namespace silero_vad {

// One Silero VAD model served over HTTP: "/v1/vad/speech_timestamps" answers a WAV upload with
// speech ranges, and the "/v1/vad/stream" websocket answers raw float32 samples with one speech
// probability per message.
//
// The model runs on the server's model thread (the worker that loaded it), one block of chunks
// per job: one inference at a time, and the blocks of a long upload interleave with those of
// other requests and streams. The request threads only wait: they are short-lived and small, and
// the array library would keep a stream and a thread for every thread that evaluates on it.
class VADService {
 public:
  // Loads the model; its exceptions pass through. Call on the worker thread.
  explicit VADService(const std::filesystem::path& dir);

  // Registers both routes with this service as their callback data; inference then runs as
  // jobs on `worker`, which must outlive the server.
  void Register(mg_context* context, qwen3_asr::TranscriptionWorker& worker);

  // {"running": uploads being computed, "streams": open streams}.
  std::map<std::string, std::int32_t> RequestStates() const;

  // Speech ranges of a whole signal at 16 kHz; counted in "running" while the model computes.
  // `abandoned` (when set) is asked while a block waits or runs; once it answers true no block is
  // computed any more and qwen3_asr::TranscriptionCancelled is thrown.
  std::vector<Timestamp> SpeechTimestamps(const std::vector<float>& samples,
                                          const TimestampOptions& options,
                                          const std::function<bool()>& abandoned = nullptr);

  // The probabilities of every whole 512-sample chunk at the front of `pending`, continuing
  // `state`; empty when fewer than 512 samples are pending. Leaves `pending` as it is.
  std::vector<float> FeedSamples(const std::vector<float>& pending, StreamState& state);

  void StreamOpened();
  void StreamClosed();

  const TimestampOptions& default_timestamp_options() const {
    return model_.default_timestamp_options;
  }

 private:
  // Probabilities of `chunks` chunks at `samples`, one worker job per block of chunks, each
  // waited for as TranscriptionWorker::Transcribe does with `abandoned`.
  std::vector<float> FeedInBlocks(const float* samples, std::size_t chunks, StreamState& state,
                                  const std::function<bool()>& abandoned = nullptr);

  const SileroVAD model_;
  qwen3_asr::TranscriptionWorker* worker_ = nullptr;  // set by Register
  mutable std::mutex statistics_mutex_;
  std::int32_t streams_ = 0;
  std::int32_t running_ = 0;
};

}  // namespace silero_vad
