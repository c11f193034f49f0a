#include "models/silero_vad/service.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "core/transcription_types.h"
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
                                            StreamState& state,
                                            const std::function<bool()>& abandoned) {
  if (worker_ == nullptr) throw std::logic_error("the voice-activity service is not registered");
  std::vector<float> probabilities;
  probabilities.reserve(chunks);
  for (std::size_t first = 0; first < chunks; first += kChunksPerJob) {
    // A block is over in milliseconds, mostly before Transcribe asks: asked here too.
    if (abandoned && abandoned()) throw qwen3_asr::TranscriptionCancelled();
    // The blocks continue one state, so the values are those of one pass over all chunks.
    std::vector<float> block;
    worker_->Transcribe(
        [&](const std::atomic<bool>&) {
          block = model_.FeedChunks(samples + first * kChunkSamples,
                                    std::min(kChunksPerJob, chunks - first), state);
          return qwen3_asr::TranscriptionResult();
        },
        std::make_shared<std::atomic<bool>>(false), abandoned);
    probabilities.insert(probabilities.end(), block.begin(), block.end());
  }
  return probabilities;
}

std::vector<Timestamp> VADService::SpeechTimestamps(const std::vector<float>& samples,
                                                    const TimestampOptions& options,
                                                    const std::function<bool()>& abandoned) {
  {
    const std::lock_guard lock(statistics_mutex_);
    ++running_;
  }
  std::vector<float> probabilities;
  try {
    // The whole chunks straight from the samples, then a last chunk padded with zeros: no
    // padded copy of the whole upload.
    const std::size_t whole = samples.size() / kChunkSamples;
    StreamState state;
    probabilities = FeedInBlocks(samples.data(), whole, state, abandoned);
    if (const std::size_t rest = samples.size() - whole * kChunkSamples; rest > 0) {
      std::vector<float> last(kChunkSamples, 0.0f);
      std::copy(samples.end() - static_cast<std::ptrdiff_t>(rest), samples.end(), last.begin());
      const std::vector<float> tail = FeedInBlocks(last.data(), 1, state, abandoned);
      probabilities.insert(probabilities.end(), tail.begin(), tail.end());
    }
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
