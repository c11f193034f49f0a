#include "models/silero_vad/service.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "core/worker.h"

namespace silero_vad {

namespace {

// Chunks per worker job: about two seconds of audio, so a stream waits for at most one such block
// of a long upload.
constexpr std::size_t kChunksPerJob = 64;

}  // namespace

VADService::VADService(const std::filesystem::path& dir) : model_(dir) {}

std::map<std::string, std::int32_t> VADService::RequestStates() const {
  const std::lock_guard lock(statistics_mutex_);
  return {{"running", running_}, {"streams", streams_}};
}

std::vector<float> VADService::FeedInBlocks(const float* samples, std::size_t chunks,
                                            StreamState& state) {
  if (worker_ == nullptr) throw std::logic_error("the voice-activity service is not registered");
  std::vector<float> probabilities;
  probabilities.reserve(chunks);
  for (std::size_t first = 0; first < chunks; first += kChunksPerJob) {
    // The blocks continue one state, so the values are those of one pass over all chunks.
    std::vector<float> block;
    worker_->Transcribe(
        [&](const std::atomic<bool>&) {
          block = model_.FeedChunks(samples + first * kChunkSamples,
                                    std::min(kChunksPerJob, chunks - first), state);
          return qwen3_asr::TranscriptionResult();
        },
        std::make_shared<std::atomic<bool>>(false));
    probabilities.insert(probabilities.end(), block.begin(), block.end());
  }
  return probabilities;
}

std::vector<Timestamp> VADService::SpeechTimestamps(const std::vector<float>& samples,
                                                    const TimestampOptions& options) {
  {
    const std::lock_guard lock(statistics_mutex_);
    ++running_;
  }
  std::vector<float> probabilities;
  try {
    std::vector<float> padded = samples;
    padded.resize((samples.size() + kChunkSamples - 1) / kChunkSamples * kChunkSamples, 0.0f);
    StreamState state;
    probabilities = FeedInBlocks(padded.data(), padded.size() / kChunkSamples, state);
  } catch (...) {
    const std::lock_guard lock(statistics_mutex_);
    --running_;
    throw;
  }
  {
    const std::lock_guard lock(statistics_mutex_);
    --running_;
  }
  return ProbabilitiesToTimestamps(probabilities, static_cast<std::int64_t>(samples.size()),
                                   options);
}

std::vector<float> VADService::FeedSamples(const std::vector<float>& pending, StreamState& state) {
  return FeedInBlocks(pending.data(), pending.size() / kChunkSamples, state);
}

void VADService::StreamOpened() {
  const std::lock_guard lock(statistics_mutex_);
  ++streams_;
}

void VADService::StreamClosed() {
  const std::lock_guard lock(statistics_mutex_);
  --streams_;
}

}  // namespace silero_vad
