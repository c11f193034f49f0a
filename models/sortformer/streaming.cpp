// Streaming diarization: the per-stream speaker cache and FIFO, and one feed of new audio.
#include "models/sortformer/streaming.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "models/sortformer/compression.h"
#include "models/sortformer/model.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;

constexpr const char* kEncoderProjection = "sortformer_modules.encoder_proj";

// Frames [start, end) along the time axis of a [1, L, W] array.
mx::array Frames(const mx::array& x, int start, int end) {
  return mx::slice(x, {0, start, 0}, {x.shape(0), end, x.shape(2)});
}

// Output frames of `feature_frames` log-mel frames: three halvings, each floor((n - 1) * 0.5) + 1
// in single precision, whatever the configured subsampling.
int OutputFrames(int feature_frames) {
  int n = feature_frames;
  for (int stage = 0; stage < 3; ++stage) {
    n = static_cast<int>(std::floor((static_cast<float>(n) - 1.0f) * 0.5f)) + 1;
  }
  return n;
}

// Seconds of `samples` samples at `sampling_rate`, as float32.
float StreamSeconds(std::int64_t samples, int sampling_rate) {
  return static_cast<float>(static_cast<double>(samples) / static_cast<double>(sampling_rate));
}

// The values of an evaluated-or-not array as float32 in row-major order.
std::vector<float> HostValues(const mx::array& x) {
  mx::array values = mx::contiguous(mx::astype(x, mx::float32));
  mx::eval(values);
  const float* data = values.data<float>();
  return std::vector<float>(data, data + values.size());
}

}  // namespace

StreamingState SortformerModel::InitStreamingState() const {
  const int width = config_.hidden_size;
  const int speakers = config_.modules.num_speakers;
  StreamingState state{mx::zeros({1, 0, width}), mx::zeros({1, 0, speakers}),
                       mx::zeros({1, 0, width}), mx::zeros({1, 0, speakers}),
                       /*frames_processed=*/0,   mx::zeros({1, width}),
                       mx::zeros({1}),
                       /*samples_processed=*/0};
  // Evaluated here so that any thread can feed the stream later.
  mx::eval({state.spkcache, state.spkcache_probs, state.fifo, state.fifo_probs, state.silence_mean,
            state.silence_frames});
  return state;
}

FeedResult SortformerModel::Feed(const std::vector<float>& samples, StreamingState& state,
                                 const FeedOptions& options) const {
  const std::int32_t before = state.frames_processed;
  const std::int64_t samples_before = state.samples_processed;

  const mx::array features =
      mx::astype(extractor_(samples), Weight(std::string(kEncoderProjection) + ".weight").dtype());
  const mx::array encoded = PreEncode(features);
  const int n = OutputFrames(features.shape(2));
  if (encoded.shape(1) < n) {
    throw std::runtime_error("Sortformer pre-encoder gives " + std::to_string(encoded.shape(1)) +
                             " frames for a feed of " + std::to_string(n) + " output frames");
  }
  const mx::array x_new = Frames(encoded, 0, n);

  // Speaker cache, FIFO, the FIFO's last frames once more as left context, then the new frames.
  const int cached = state.spkcache.shape(1);
  const int queued = state.fifo.shape(1);
  const int left = queued >= 1 ? std::min(queued, config_.modules.chunk_left_context) : 0;
  std::vector<mx::array> parts;
  if (cached >= 1) parts.push_back(state.spkcache);
  if (queued >= 1) parts.push_back(state.fifo);
  if (left >= 1) parts.push_back(Frames(state.fifo, queued - left, queued));
  parts.push_back(x_new);
  const mx::array input = parts.size() == 1 ? x_new : mx::concatenate(parts, /*axis=*/1);

  const mx::array probabilities =
      SpeakerProbabilities(Linear(FastConformer(input), kEncoderProjection));
  const int speakers = probabilities.shape(2);
  const int first_new = cached + queued + left;
  const mx::array new_probs = Frames(probabilities, first_new, first_new + n);
  const mx::array cache_probs = Frames(probabilities, 0, cached);
  const mx::array fifo_probs = Frames(probabilities, cached, cached + queued);
  mx::eval({new_probs, x_new, cache_probs, fifo_probs});

  // The stream's state is replaced only once everything below has succeeded.
  StreamingState next = state;
  if (cached >= 1) next.spkcache_probs = cache_probs;
  next.fifo = mx::concatenate({state.fifo, x_new}, /*axis=*/1);
  // The probabilities of frames still in the FIFO are refreshed on every feed.
  next.fifo_probs =
      mx::concatenate({queued > 0 ? fifo_probs : state.fifo_probs, new_probs}, /*axis=*/1);
  mx::eval({next.fifo, next.fifo_probs});
  next.frames_processed = before + n;
  next.samples_processed = samples_before + static_cast<std::int64_t>(samples.size());

  FeedResult result;
  result.probabilities = HostValues(new_probs);
  result.frames = n;
  result.speakers = speakers;
  const float frame_s = frame_duration();
  result.segments =
      ProbabilitiesToSegments(result.probabilities, n, speakers, frame_s, options.threshold,
                              options.min_duration, options.merge_gap);
  // Stream time is the audio fed so far, not the frames: a feed's last frame may reach past its
  // audio (2 samples still make a frame of 80 ms), so a turn is cut at the feed's last sample
  // and one left with nothing is dropped.
  const float offset_s = StreamSeconds(samples_before, config_.processor.sampling_rate);
  const float feed_end_s = StreamSeconds(next.samples_processed, config_.processor.sampling_rate);
  std::vector<Segment> segments;
  for (Segment segment : result.segments) {
    segment.start += offset_s;
    segment.end = std::min(segment.end + offset_s, feed_end_s);
    if (segment.end > segment.start) segments.push_back(segment);
  }
  result.segments = std::move(segments);

  MaybeCompressState(next, options.spkcache_max, options.fifo_max, config_.modules);
  state = std::move(next);
  return result;
}

FileFeeds PlanFileFeeds(const Config& config) {
  const ModulesConfig& modules = config.modules;
  FileFeeds feeds;
  feeds.frame_samples = config.processor.hop_length * config.subsampling_factor;
  const auto five_seconds = static_cast<std::int32_t>(
      std::int64_t{5} * config.processor.sampling_rate / feeds.frame_samples);
  std::int32_t frames = std::min(modules.chunk_len, five_seconds);
  const char* limit = frames == five_seconds ? "hop_length" : "chunk_len";
  // Two frames of each update period are left for the context around a feed.
  if (modules.use_aosc && modules.spkcache_update_period - 2 < frames) {
    frames = modules.spkcache_update_period - 2;
    limit = "spkcache_update_period";
  }
  if (frames <= 0) {
    throw std::runtime_error(std::string("Sortformer ") + limit + " leaves no frame per feed");
  }
  feeds.feed_samples = frames * feeds.frame_samples;
  return feeds;
}

void MaybeCompressState(StreamingState& state, int spkcache_max, int fifo_max,
                        const ModulesConfig& modules) {
  const int queued = state.fifo.shape(1);
  if (queued <= fifo_max) return;
  // At most one update period leaves the FIFO per call, from its front.
  const std::int64_t excess = std::int64_t{queued} - std::max(fifo_max, 0);
  const int pop = static_cast<int>(std::min<std::int64_t>(modules.spkcache_update_period, excess));
  if (pop <= 0) return;
  const mx::array popped = Frames(state.fifo, 0, pop);
  const mx::array popped_probs = Frames(state.fifo_probs, 0, pop);

  // Silence profile: the running mean of popped frames whose speaker probabilities sum below
  // sil_threshold; it stays zero until the first silent frame.
  const mx::array silent =
      mx::astype(mx::less(mx::sum(popped_probs, /*axis=*/-1), mx::array(modules.sil_threshold)),
                 mx::float32);                                 // [1, pop]
  const mx::array silent_count = mx::sum(silent, /*axis=*/1);  // [1]
  const mx::array silent_sum =
      mx::sum(mx::multiply(popped, mx::expand_dims(silent, -1)), /*axis=*/1);  // [1, D]
  const mx::array silence_frames = mx::add(state.silence_frames, silent_count);
  const mx::array silence_mean =
      mx::divide(mx::add(mx::multiply(state.silence_mean, state.silence_frames), silent_sum),
                 mx::maximum(silence_frames, mx::array(1.0f)));

  mx::array cache = mx::concatenate({state.spkcache, popped}, /*axis=*/1);
  mx::array cache_probs = mx::concatenate({state.spkcache_probs, popped_probs}, /*axis=*/1);
  if (cache.shape(1) > spkcache_max) {
    CompressSpeakerCache(cache, cache_probs, silence_mean, modules);
  }
  const mx::array fifo = Frames(state.fifo, pop, queued);
  const mx::array fifo_probs = Frames(state.fifo_probs, pop, queued);
  mx::eval({cache, cache_probs, fifo, fifo_probs, silence_mean, silence_frames});

  state.spkcache = cache;
  state.spkcache_probs = cache_probs;
  state.fifo = fifo;
  state.fifo_probs = fifo_probs;
  state.silence_mean = silence_mean;
  state.silence_frames = silence_frames;
}

}  // namespace sortformer
