// Streaming feeds: the order of the FIFO and speaker-cache updates, the encoder input each feed
// builds, segment times in stream time, and the silence profile.
#include "models/sortformer/streaming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "models/sortformer/model.h"
#include "tests/support/sortformer_dir.h"
#include "tests/support/temp_dir.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;
using test_support::FloatValues;

constexpr float kFrameSeconds = 0.08f;  // 1280 / 16000 in single precision

// Samples that give exactly `frames` output frames: 8 * frames feature frames.
int SamplesFor(int frames) { return 1280 * frames - 1; }

std::vector<float> Noise(int count, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> samples(count);
  for (float& x : samples) x = normal(generator);
  return samples;
}

// The small-cache fixture (cache 24, 8 frames moved per feed, 1 silence entry per speaker,
// 128 positions), optionally with a constant speaker head.
class StreamingModel {
 public:
  explicit StreamingModel(const std::vector<float>& head_logits = {}) {
    const auto fixture = test_support::SmallCacheSortformer();
    auto tensors = test_support::SortformerTensors(fixture);
    if (!head_logits.empty()) test_support::SetConstantSpeakerHead(tensors, head_logits);
    test_support::WriteSortformerDir(dir_.path(), fixture, tensors);
    model_ = std::make_unique<SortformerModel>(dir_.path());
  }
  const SortformerModel& operator*() const { return *model_; }
  const SortformerModel* operator->() const { return model_.get(); }

 private:
  test_support::TempDir dir_;
  std::unique_ptr<SortformerModel> model_;
};

// The first `frames` pre-encoded frames of a feed, as Feed appends them to the FIFO.
mx::array NewFrames(const SortformerModel& model, const std::vector<float>& samples, int frames) {
  const mx::array encoded = model.PreEncode(model.extractor()(samples));
  return mx::slice(encoded, {0, 0, 0}, {1, frames, encoded.shape(2)});
}

// Speaker probabilities of one network pass over an encoder input [1, L, d].
mx::array OnePass(const SortformerModel& model, const mx::array& input) {
  return model.SpeakerProbabilities(
      model.Linear(model.FastConformer(input), "sortformer_modules.encoder_proj"));
}

mx::array Rows(const mx::array& x, int start, int end) {
  return mx::slice(x, {0, start, 0}, {1, end, x.shape(2)});
}

void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected,
                float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
  }
}

int Length(const mx::array& x) { return x.shape(1); }

TEST(StreamingFeed, InitialStateIsEmpty) {
  StreamingModel model;
  const StreamingState state = model->InitStreamingState();
  EXPECT_EQ(state.spkcache.shape(), (mx::Shape{1, 0, 16}));
  EXPECT_EQ(state.spkcache_probs.shape(), (mx::Shape{1, 0, 4}));
  EXPECT_EQ(state.fifo.shape(), (mx::Shape{1, 0, 16}));
  EXPECT_EQ(state.fifo_probs.shape(), (mx::Shape{1, 0, 4}));
  EXPECT_EQ(state.frames_processed, 0);
  EXPECT_EQ(FloatValues(state.silence_mean), std::vector<float>(16, 0.0f));
  EXPECT_EQ(FloatValues(state.silence_frames), std::vector<float>{0.0f});
  EXPECT_EQ(state.spkcache.dtype(), mx::float32);
}

// The lengths do not depend on the weights: the FIFO keeps at most fifo_max frames when a feed
// adds at most one update period (8 here), the cache grows by what leaves the FIFO and is
// compressed to spkcache_len (24) whenever it passes spkcache_max.
TEST(StreamingFeed, FifoAndCacheLengthsFollowTheUpdateOrder) {
  struct Step {
    const char* name;
    int samples;
    int frames;
    int fifo;
    int cache;
  };
  struct Sequence {
    const char* name;
    FeedOptions options;
    std::vector<Step> steps;
  };
  const Sequence sequences[] = {
      {"fifo_max 8",
       {0.5f, 0.0f, 0.18f, /*spkcache_max=*/16, /*fifo_max=*/8},
       {{"first feed stays in the FIFO", SamplesFor(8), 8, 8, 0},
        {"8 frames move to the cache", SamplesFor(8), 8, 8, 8},
        {"a cache of exactly spkcache_max is kept", SamplesFor(8), 8, 8, 16},
        {"19 frames are compressed to 24 entries", SamplesFor(3), 3, 8, 24},
        {"two samples give one frame", 2, 1, 8, 24},
        {"10 frames: only one period moves", SamplesFor(10), 10, 10, 24},
        {"the FIFO is back at fifo_max", 2, 1, 8, 24}}},
      {"fifo_max 0",
       {0.5f, 0.0f, 0.18f, /*spkcache_max=*/16, /*fifo_max=*/0},
       {{"everything moves at once", SamplesFor(8), 8, 0, 8},
        {"again", SamplesFor(8), 8, 0, 16},
        {"10 frames: 8 move, 2 stay", SamplesFor(10), 10, 2, 24},
        {"the rest moves", 2, 1, 0, 24}}},
  };
  StreamingModel model;
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    StreamingState state = model->InitStreamingState();
    int processed = 0;
    unsigned seed = 1;
    for (const auto& step : sequence.steps) {
      SCOPED_TRACE(step.name);
      const FeedResult result = model->Feed(Noise(step.samples, seed++), state, sequence.options);
      processed += step.frames;
      EXPECT_EQ(result.frames, step.frames);
      EXPECT_EQ(result.speakers, 4);
      EXPECT_EQ(result.probabilities.size(), static_cast<std::size_t>(step.frames * 4));
      EXPECT_EQ(Length(state.fifo), step.fifo);
      EXPECT_EQ(Length(state.fifo_probs), step.fifo);
      EXPECT_EQ(Length(state.spkcache), step.cache);
      EXPECT_EQ(Length(state.spkcache_probs), step.cache);
      EXPECT_EQ(state.frames_processed, processed);
    }
  }
}

TEST(StreamingFeed, FirstFeedIsOnePassOverTheNewFrames) {
  StreamingModel model;
  const auto samples = Noise(SamplesFor(5), 3);
  StreamingState state = model->InitStreamingState();
  const FeedResult result = model->Feed(samples, state, FeedOptions{});
  const mx::array frames = NewFrames(*model, samples, 5);
  ExpectNear(result.probabilities, FloatValues(OnePass(*model, frames)), 1e-6f);
  // The new frames wait in the FIFO with their probabilities.
  EXPECT_EQ(FloatValues(state.fifo), FloatValues(frames));
  EXPECT_EQ(FloatValues(state.fifo_probs), result.probabilities);
}

// The encoder input is cache, FIFO, the FIFO's last frame again, then the new frames; the
// probabilities of cache and FIFO frames are replaced by those of the latest pass.
TEST(StreamingFeed, LaterFeedsSeeCacheFifoAndLeftContext) {
  StreamingModel model;
  const FeedOptions options{0.5f, 0.0f, 0.18f, /*spkcache_max=*/16, /*fifo_max=*/8};
  const auto first = Noise(SamplesFor(8), 4);
  const auto second = Noise(SamplesFor(8), 5);
  const auto third = Noise(SamplesFor(3), 6);
  const mx::array x1 = NewFrames(*model, first, 8);
  const mx::array x2 = NewFrames(*model, second, 8);
  const mx::array x3 = NewFrames(*model, third, 3);

  StreamingState state = model->InitStreamingState();
  model->Feed(first, state, options);
  const FeedResult result2 = model->Feed(second, state, options);
  const mx::array pass2 = OnePass(*model, mx::concatenate({x1, Rows(x1, 7, 8), x2}, 1));
  ExpectNear(result2.probabilities, FloatValues(Rows(pass2, 9, 17)), 1e-6f);
  // x1 moved to the cache with the probabilities it had in this pass.
  ExpectNear(FloatValues(state.spkcache), FloatValues(x1), 0.0f);
  ExpectNear(FloatValues(state.spkcache_probs), FloatValues(Rows(pass2, 0, 8)), 1e-6f);
  ExpectNear(FloatValues(state.fifo), FloatValues(x2), 0.0f);
  ExpectNear(FloatValues(state.fifo_probs), FloatValues(Rows(pass2, 9, 17)), 1e-6f);

  const FeedResult result3 = model->Feed(third, state, options);
  const mx::array pass3 = OnePass(*model, mx::concatenate({x1, x2, Rows(x2, 7, 8), x3}, 1));
  ExpectNear(result3.probabilities, FloatValues(Rows(pass3, 17, 20)), 1e-6f);
  // The cache's probabilities are refreshed (8 frames) and the first 3 FIFO frames joined it.
  ExpectNear(FloatValues(state.spkcache_probs),
             FloatValues(mx::concatenate({Rows(pass3, 0, 8), Rows(pass3, 8, 11)}, 1)), 1e-6f);
  ExpectNear(FloatValues(state.fifo_probs),
             FloatValues(mx::concatenate({Rows(pass3, 11, 16), Rows(pass3, 17, 20)}, 1)), 1e-6f);
}

TEST(StreamingFeed, EmptyFifoGivesNoLeftContext) {
  StreamingModel model;
  const FeedOptions options{0.5f, 0.0f, 0.18f, /*spkcache_max=*/16, /*fifo_max=*/0};
  const auto first = Noise(SamplesFor(8), 7);
  const auto second = Noise(SamplesFor(4), 8);
  StreamingState state = model->InitStreamingState();
  model->Feed(first, state, options);
  ASSERT_EQ(Length(state.fifo), 0);
  const FeedResult result = model->Feed(second, state, options);
  const mx::array pass = OnePass(
      *model, mx::concatenate({NewFrames(*model, first, 8), NewFrames(*model, second, 4)}, 1));
  ExpectNear(result.probabilities, FloatValues(Rows(pass, 8, 12)), 1e-6f);
}

TEST(StreamingFeed, FreshStatesWithTheSameFeedsAgree) {
  StreamingModel model;
  const FeedOptions options{0.5f, 0.0f, 0.0f, /*spkcache_max=*/16, /*fifo_max=*/4};
  StreamingState a = model->InitStreamingState();
  StreamingState b = model->InitStreamingState();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto samples = Noise(SamplesFor(1 + (3 * i) % 8), 20 + i);
    const FeedResult ra = model->Feed(samples, a, options);
    const FeedResult rb = model->Feed(samples, b, options);
    EXPECT_EQ(ra.probabilities, rb.probabilities);
    ASSERT_EQ(ra.segments.size(), rb.segments.size());
    for (std::size_t k = 0; k < ra.segments.size(); ++k) {
      EXPECT_EQ(ra.segments[k].start, rb.segments[k].start);
      EXPECT_EQ(ra.segments[k].end, rb.segments[k].end);
      EXPECT_EQ(ra.segments[k].speaker, rb.segments[k].speaker);
    }
  }
  EXPECT_EQ(FloatValues(a.spkcache), FloatValues(b.spkcache));
  EXPECT_EQ(FloatValues(a.spkcache_probs), FloatValues(b.spkcache_probs));
  EXPECT_EQ(FloatValues(a.fifo_probs), FloatValues(b.fifo_probs));
}

// Speaker 0 always on: one segment per feed over the whole feed, in stream time, and no frame
// ever counts as silence.
TEST(StreamingFeed, AlwaysOnSpeakerGivesOneSegmentPerFeed) {
  StreamingModel model({20.0f, -20.0f, -20.0f, -20.0f});
  const FeedOptions options{0.5f, 0.0f, 0.18f, /*spkcache_max=*/16, /*fifo_max=*/8};
  StreamingState state = model->InitStreamingState();
  const int feeds[] = {8, 5, 8, 8, 1};
  int before = 0;
  for (int frames : feeds) {
    SCOPED_TRACE(before);
    const int samples = SamplesFor(frames);
    const FeedResult result = model->Feed(Noise(samples, before), state, options);
    ASSERT_EQ(result.segments.size(), 1u);
    // From the feed's first sample to its last: one sample short of `frames` whole frames.
    EXPECT_EQ(result.segments[0].start, static_cast<float>(before / 16000.0));
    EXPECT_EQ(result.segments[0].end, static_cast<float>((before + samples) / 16000.0));
    EXPECT_EQ(result.segments[0].speaker, 0);
    before += samples;
  }
  EXPECT_EQ(state.samples_processed, before);
  EXPECT_EQ(FloatValues(state.silence_frames), std::vector<float>{0.0f});
  EXPECT_EQ(FloatValues(state.silence_mean), std::vector<float>(16, 0.0f));
  // The compressed cache: 20 frames of speaker 0, then one silence entry per speaker.
  ASSERT_EQ(Length(state.spkcache), 24);
  const auto probs = FloatValues(state.spkcache_probs);
  const auto cache = FloatValues(state.spkcache);
  for (int entry = 0; entry < 24; ++entry) {
    SCOPED_TRACE(entry);
    const bool silence = entry >= 20;
    EXPECT_NEAR(probs[entry * 4], silence ? 0.0f : 1.0f, 1e-6f);
    for (int k = 1; k < 4; ++k) EXPECT_LT(probs[entry * 4 + k], 1e-8f);
    if (silence) {
      for (int j = 0; j < 16; ++j) EXPECT_EQ(cache[entry * 16 + j], 0.0f);
    }
  }
}

TEST(StreamingFeed, SecondFeedSegmentsAreOffsetByTheFirst) {
  StreamingModel model({-20.0f, 20.0f, -20.0f, -20.0f});
  StreamingState state = model->InitStreamingState();
  model->Feed(Noise(SamplesFor(7), 1), state, FeedOptions{});
  const FeedResult second = model->Feed(Noise(SamplesFor(2), 2), state, FeedOptions{});
  ASSERT_EQ(second.segments.size(), 1u);
  // 8959 samples before, 2559 in the feed: 0.5599375 s to 0.719875 s.
  EXPECT_EQ(second.segments[0].start, 0.5599375f);
  EXPECT_EQ(second.segments[0].end, 0.719875f);
  EXPECT_EQ(second.segments[0].speaker, 1);
  EXPECT_EQ(state.frames_processed, 9);
}

// However a stream is cut, a constant speaker's turns follow the audio: every turn starts and
// ends within a frame of its feed's first and last sample, and the last one ends within a frame
// of the end of the audio. Feeds of 0.1 s make two frames each and 4.96 s ones 63, so counting
// frames would run 60% and 1.6% ahead.
TEST(StreamingFeed, StreamTimeFollowsTheAudioHoweverItIsCut) {
  auto fixture = test_support::DefaultCacheSortformer();
  auto tensors = test_support::SortformerTensors(fixture);
  test_support::SetConstantSpeakerHead(tensors, {20.0f, -20.0f, -20.0f, -20.0f});
  test_support::TempDir dir;
  test_support::WriteSortformerDir(dir.path(), fixture, tensors);
  const SortformerModel model(dir.path());
  constexpr int kTotal = 196800;  // 12.3 s
  const auto audio = Noise(kTotal, 90);
  for (const int feed : {1600, 16000, 79360}) {
    SCOPED_TRACE(feed);
    StreamingState state = model.InitStreamingState();
    int frames = 0;
    float last_end = 0.0f;
    for (int start = 0; start < kTotal; start += feed) {
      const int end = std::min(kTotal, start + feed);
      const FeedResult result = model.Feed(
          std::vector<float>(audio.begin() + start, audio.begin() + end), state, FeedOptions{});
      frames += result.frames;
      ASSERT_EQ(result.segments.size(), 1u) << "at sample " << start;
      EXPECT_NEAR(result.segments[0].start, start / 16000.0, kFrameSeconds) << start;
      EXPECT_NEAR(result.segments[0].end, end / 16000.0, kFrameSeconds) << start;
      last_end = result.segments[0].end;
    }
    EXPECT_NEAR(last_end, kTotal / 16000.0, kFrameSeconds);
    EXPECT_EQ(state.frames_processed, frames);
    EXPECT_EQ(state.samples_processed, kTotal);
  }
}

// Nobody speaks: every frame that leaves the FIFO is silent, the silence profile is their mean,
// and the compressed cache holds that profile only.
TEST(StreamingFeed, SilentFramesMakeTheSilenceProfile) {
  StreamingModel model({-20.0f, -20.0f, -20.0f, -20.0f});
  const FeedOptions options{0.5f, 0.0f, 0.18f, /*spkcache_max=*/16, /*fifo_max=*/8};
  StreamingState state = model->InitStreamingState();
  std::vector<double> sum(16, 0.0);
  int popped = 0;
  std::vector<float> previous;  // the frames now in the FIFO
  for (int feed = 0; feed < 4; ++feed) {
    SCOPED_TRACE(feed);
    const auto samples = Noise(SamplesFor(8), 40 + feed);
    const FeedResult result = model->Feed(samples, state, options);
    EXPECT_TRUE(result.segments.empty());
    // The previous feed's 8 frames left the FIFO.
    for (std::size_t i = 0; i < previous.size(); ++i) sum[i % 16] += previous[i];
    popped += static_cast<int>(previous.size() / 16);
    previous = FloatValues(NewFrames(*model, samples, 8));
    EXPECT_EQ(FloatValues(state.silence_frames), std::vector<float>{static_cast<float>(popped)});
    const auto mean = FloatValues(state.silence_mean);
    for (int j = 0; j < 16; ++j) {
      EXPECT_NEAR(mean[j], popped == 0 ? 0.0 : sum[j] / popped, 1e-5) << j;
    }
  }
  // After the fourth feed the cache (16 + 8 frames) was compressed: all 24 entries are silence.
  ASSERT_EQ(Length(state.spkcache), 24);
  const auto mean = FloatValues(state.silence_mean);
  const auto cache = FloatValues(state.spkcache);
  for (int entry = 0; entry < 24; ++entry) {
    for (int j = 0; j < 16; ++j) ASSERT_EQ(cache[entry * 16 + j], mean[j]) << entry << " " << j;
  }
  EXPECT_EQ(FloatValues(state.spkcache_probs), std::vector<float>(24 * 4, 0.0f));
}

TEST(StreamingFeed, FailedFeedLeavesTheStateAsItWas) {
  StreamingModel model;
  const FeedOptions options{0.5f, 0.0f, 0.18f, /*spkcache_max=*/16, /*fifo_max=*/8};
  StreamingState state = model->InitStreamingState();
  for (int i = 0; i < 4; ++i) model->Feed(Noise(SamplesFor(8), 60 + i), state, options);
  const auto cache = FloatValues(state.spkcache);
  const auto fifo = FloatValues(state.fifo);
  const auto fifo_probs = FloatValues(state.fifo_probs);
  const int processed = state.frames_processed;
  // 24 cache + 8 FIFO + 1 left context + 100 new frames pass the 128-row position table.
  EXPECT_THROW(model->Feed(Noise(SamplesFor(100), 70), state, options), std::invalid_argument);
  EXPECT_THROW(model->Feed({0.5f}, state, options), std::invalid_argument);
  EXPECT_EQ(FloatValues(state.spkcache), cache);
  EXPECT_EQ(FloatValues(state.fifo), fifo);
  EXPECT_EQ(FloatValues(state.fifo_probs), fifo_probs);
  EXPECT_EQ(state.frames_processed, processed);
  EXPECT_EQ(model->Feed(Noise(SamplesFor(2), 71), state, options).frames, 2);
}

// A feed holds as many whole frames as chunk_len, five seconds and the update period less two
// all allow.
TEST(PlanFileFeeds, TheTightestLimitDecides) {
  struct Case {
    const char* name;
    int chunk_len;
    int update_period;
    int hop_length;
    int feed_samples;
  };
  const Case cases[] = {
      {"defaults: five seconds, 62 frames", 188, 188, 160, 62 * 1280},
      {"chunk_len", 40, 188, 160, 40 * 1280},
      {"the update period", 188, 50, 160, 48 * 1280},
      {"the update period with longer frames", 188, 40, 200, 38 * 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.modules.use_aosc = true;
    config.modules.chunk_len = c.chunk_len;
    config.modules.spkcache_update_period = c.update_period;
    config.processor.hop_length = c.hop_length;
    const FileFeeds feeds = PlanFileFeeds(config);
    EXPECT_EQ(feeds.frame_samples, c.hop_length * 8);
    EXPECT_EQ(feeds.feed_samples, c.feed_samples);
  }
}

// A hand-made state: width 2, two speakers, one cache frame and five FIFO frames, of which
// frames 0, 2 and 4 are silent (probabilities summing below 0.1). The silence profile holds two
// frames of mean [2, 4], or none when `fresh`.
StreamingState HandState(bool fresh = false) {
  const float fifo[] = {5, 50, 1, 10, 2, 20, 3, 30, 4, 40};
  const float fifo_probs[] = {0.02f, 0.03f, 0.9f, 0.0f, 0.04f, 0.05f, 0.5f, 0.5f, 0.0f, 0.0f};
  const float cache[] = {100, 100};
  const float cache_probs[] = {0.7f, 0.1f};
  const float mean[] = {2, 4};
  return StreamingState{
      mx::array(cache, {1, 1, 2}),     mx::array(cache_probs, {1, 1, 2}),
      mx::array(fifo, {1, 5, 2}),      mx::array(fifo_probs, {1, 5, 2}),
      /*frames_processed=*/7,          fresh ? mx::zeros({1, 2}) : mx::array(mean, {1, 2}),
      mx::array({fresh ? 0.0f : 2.0f})};
}

ModulesConfig HandModules() {
  ModulesConfig modules;
  modules.num_speakers = 2;
  modules.spkcache_update_period = 3;
  modules.spkcache_len = 2;
  modules.spkcache_sil_frames_per_spk = 1;
  modules.use_aosc = true;
  return modules;
}

TEST(MaybeCompressState, MovesOverflowAndUpdatesTheSilenceProfile) {
  struct Case {
    const char* name;
    bool fresh;
    int spkcache_max;
    int fifo_max;
    std::vector<float> cache;  // expected embeddings, frame after frame
    std::vector<float> cache_probs;
    int fifo;  // frames left in the FIFO (the newest ones)
    std::vector<float> mean;
    float silent;
  };
  const Case cases[] = {
      {"FIFO at fifo_max: nothing moves", false, 4, 5, {100, 100}, {0.7f, 0.1f}, 5, {2, 4}, 2},
      // Popped 0, 1, 2; 0 and 2 silent: ([2, 4] * 2 + [5, 50] + [2, 20]) / 4.
      {"one period moves, cache of spkcache_max kept",
       false,
       4,
       1,
       {100, 100, 5, 50, 1, 10, 2, 20},
       {0.7f, 0.1f, 0.02f, 0.03f, 0.9f, 0.0f, 0.04f, 0.05f},
       2,
       {2.75f, 19.5f},
       4},
      {"only the excess moves",
       false,
       4,
       4,
       {100, 100, 5, 50},
       {0.7f, 0.1f, 0.02f, 0.03f},
       4,
       {3.0f, 58.0f / 3.0f},
       3},
      {"first silent frame is the profile",
       true,
       4,
       4,
       {100, 100, 5, 50},
       {0.7f, 0.1f, 0.02f, 0.03f},
       4,
       {5, 50},
       1},
      // The cache of 4 passes 3: compressed to spkcache_len 2, which the two silence slots fill.
      {"compressed", false, 3, 1, {2.75f, 19.5f, 2.75f, 19.5f}, {0, 0, 0, 0}, 2, {2.75f, 19.5f}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingState state = HandState(c.fresh);
    MaybeCompressState(state, c.spkcache_max, c.fifo_max, HandModules());
    ExpectNear(FloatValues(state.spkcache), c.cache, 1e-5f);
    ExpectNear(FloatValues(state.spkcache_probs), c.cache_probs, 0.0f);
    ASSERT_EQ(Length(state.fifo), c.fifo);
    ASSERT_EQ(Length(state.fifo_probs), c.fifo);
    ExpectNear(FloatValues(state.fifo), FloatValues(Rows(HandState().fifo, 5 - c.fifo, 5)), 0.0f);
    ExpectNear(FloatValues(state.silence_mean), c.mean, 1e-5f);
    EXPECT_EQ(FloatValues(state.silence_frames), std::vector<float>{c.silent});
    EXPECT_EQ(state.frames_processed, 7);
  }
}

TEST(MaybeCompressState, RefusesCompressionWithoutAoscAndKeepsTheState) {
  ModulesConfig modules = HandModules();
  modules.use_aosc = false;
  StreamingState state = HandState();
  try {
    MaybeCompressState(state, /*spkcache_max=*/3, /*fifo_max=*/1, modules);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Sortformer cache compression requires use_aosc");
  }
  EXPECT_EQ(Length(state.spkcache), 1);
  EXPECT_EQ(Length(state.fifo), 5);
  EXPECT_EQ(FloatValues(state.silence_mean), (std::vector<float>{2, 4}));
  EXPECT_EQ(FloatValues(state.silence_frames), std::vector<float>{2});
  // Without a compression due the setting is not needed.
  MaybeCompressState(state, /*spkcache_max=*/4, /*fifo_max=*/1, modules);
  EXPECT_EQ(Length(state.spkcache), 4);
}

}  // namespace
}  // namespace sortformer
