#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "models/sortformer/model.h"
#include "models/sortformer/streaming.h"
#include "service/limits.h"

struct mg_context;

namespace qwen3_asr {
class TranscriptionWorker;
}

namespace sortformer {

// Open "/v1/diarization/stream" websockets; an upgrade beyond this is answered 503, so open
// streams never take every server thread and "/health" always answers.
inline constexpr int kMaxDiarizationStreams = 32;
static_assert(kMaxDiarizationStreams <= asr_service::kServerThreads - 8);

// No feed is ever longer than 30 s, whatever the configuration.
inline constexpr std::uint64_t kFeedSampleCeiling = 480000;

// The per-stream options of a raw query string ("threshold=0.7&merge_gap=0"): items split at
// "&" (empty ones skipped), key before the first "=", nothing URL-decoded, the last of a
// repeated key kept. Throws std::invalid_argument for an item without "=", an unknown key or a
// value outside its range; the number conversions' own exceptions pass through.
FeedOptions ParseFeedOptions(const std::string& query);

// One Sortformer diarizer behind the "/v1/diarization/stream" websocket. Clients send raw
// float32 little-endian samples at 16 kHz as binary messages and get, per message, the speaker
// probabilities and segments of the new frames. Feeds are one at a time under the model mutex.
// The socket's CivetWeb thread parses, checks and answers, but the network itself runs on the
// model thread, which loaded the model: CivetWeb's threads have stacks of 100 KiB here, most of it
// used by CivetWeb itself, too little for the array library.
class SortformerService {
 public:
  // Loads the model (its exceptions pass through) and sizes the largest feed.
  explicit SortformerService(const std::filesystem::path& dir);
  SortformerService(const SortformerService&) = delete;
  SortformerService& operator=(const SortformerService&) = delete;

  // Registers the websocket "/v1/diarization/stream" and runs the network on `worker`'s thread
  // from then on; the service and the worker must outlive the server.
  void Register(mg_context* context, qwen3_asr::TranscriptionWorker& worker);
  // {"running": feeds in the model's hands, "streams": open streams}.
  std::map<std::string, std::int32_t> RequestStates() const;
  // Throws std::invalid_argument "spkcache_max and fifo_max leave too few encoder positions"
  // when the largest encoder input these options allow would pass max_source_positions.
  void CheckStateLimits(const FeedOptions& options) const;
  // The model's feed, under the model mutex and counted in "running".
  FeedResult Feed(const std::vector<float>& samples, StreamingState& state,
                  const FeedOptions& options);
  // The model's state for a new stream, made on the model thread.
  StreamingState InitStreamingState();
  void StreamOpened();
  void StreamClosed();

  const SortformerModel& model() const { return model_; }
  // Samples of the largest feed: one less than a speaker-cache update period of audio, at most
  // kFeedSampleCeiling (240639 with the default configuration).
  std::uint64_t max_feed_samples() const { return max_feed_samples_; }

 private:
  // Runs `work` on the model thread (inline before Register) and waits for it; its exception
  // is rethrown here.
  void OnModelThread(const std::function<void()>& work);

  SortformerModel model_;
  std::uint64_t max_feed_samples_;
  qwen3_asr::TranscriptionWorker* worker_ = nullptr;
  std::mutex model_mutex_;
  mutable std::mutex statistics_mutex_;  // taken after the model mutex when both are held
  std::int32_t streams_ = 0;
  std::int32_t running_ = 0;
  asr_service::SlotLimit stream_slots_{kMaxDiarizationStreams};  // one per open websocket
};

}  // namespace sortformer
