#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <vector>

#include "models/sortformer/config.h"
#include "models/sortformer/segments.h"

namespace sortformer {

// The speaker memory of one diarization stream: pre-encoded frames (subsampling output, before
// the conformer layers) with the speaker probabilities last computed for them. All float32 and
// evaluated between feeds; it refers to nothing in the model. A stream starts from the model's
// InitStreamingState, which gives the arrays their widths.
struct StreamingState {
  mlx::core::array spkcache = mlx::core::zeros({1, 0, 0});        // [1, M, hidden_size]
  mlx::core::array spkcache_probs = mlx::core::zeros({1, 0, 0});  // [1, M, num_speakers]
  mlx::core::array fifo = mlx::core::zeros({1, 0, 0});        // [1, F, hidden_size], oldest first
  mlx::core::array fifo_probs = mlx::core::zeros({1, 0, 0});  // [1, F, num_speakers]
  std::int32_t frames_processed = 0;                          // output frames reported so far
  // Mean embedding of the frames judged silent when they left the FIFO, and their count.
  mlx::core::array silence_mean = mlx::core::zeros({1, 0});  // [1, hidden_size]
  mlx::core::array silence_frames = mlx::core::zeros({1});   // [1]
  // Samples fed so far: the stream time of the next feed's first sample is this over the
  // sampling rate, however the audio was cut into feeds.
  std::int64_t samples_processed = 0;
};

// Per-stream settings of a feed.
struct FeedOptions {
  float threshold = 0.5f;           // speech when a speaker's probability is strictly above this
  float min_duration = 0.0f;        // seconds; shorter speaker runs are dropped (0 keeps all)
  float merge_gap = 0.18f;          // seconds; closer segments of one speaker are joined (0: never)
  std::int32_t spkcache_max = 188;  // cache length above which the cache is compressed
  std::int32_t fifo_max = 188;      // FIFO length above which frames move to the cache
};

// What one feed adds to the stream.
struct FeedResult {
  std::vector<float> probabilities;  // frames * speakers, frame-major
  std::int32_t frames = 0;           // new output frames
  std::int32_t speakers = 0;
  // Among the new frames, in seconds of audio since the stream began: a turn starts at the
  // feed's first sample plus its frames, and ends no later than the feed's last sample.
  std::vector<Segment> segments;
};

// How a whole recording is cut into feeds.
struct FileFeeds {
  std::int32_t frame_samples = 0;  // samples per output frame: hop_length * subsampling_factor
  std::int32_t feed_samples = 0;   // samples per feed; the last feed may be shorter
};

// The feeds of a recording for a configuration: as many whole frames per feed as "chunk_len",
// five seconds of audio and spkcache_update_period - 2 all allow (62 frames, 79,360 samples,
// with the defaults). Throws std::runtime_error naming the key that leaves no frame per feed.
FileFeeds PlanFileFeeds(const Config& config);

// Moves the FIFO's overflow (at most spkcache_update_period frames, from the front) into the
// speaker cache, folds the popped frames whose probabilities sum below sil_threshold into the
// silence profile, and compresses the cache once it is longer than spkcache_max. Nothing
// happens while the FIFO holds at most fifo_max frames. The state changes only when everything
// succeeded; the arrays are evaluated. Throws std::invalid_argument "Sortformer cache compression
// requires use_aosc" when a compression is due without that setting.
void MaybeCompressState(StreamingState& state, int spkcache_max, int fifo_max,
                        const ModulesConfig& modules);

}  // namespace sortformer
