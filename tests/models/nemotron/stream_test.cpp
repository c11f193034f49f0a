/*
 * Tests NemotronStream and NemotronTranscriber::Transcribe on small models written into temporary
 * directories: a joint forced to one id, a joint that follows a successor table, and random
 * weights. Most inputs are seeded Gaussian noise. Token times are checked against 0.08 s per
 * subsampled frame. The ForcedA tests share one transcriber, built once for the suite. The last
 * test compares each step's encoder output and joint logits with a float64 Python reference run on
 * the same features.
 */
#include "models/nemotron/stream.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/nemotron_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace nemotron {
namespace {

namespace mx = mlx::core;
using test_support::NemotronFixture;

constexpr int kA = 4;  // "a" in the fixture's vocabulary
// A cancel flag that is never set, passed wherever cancellation is not being tested.
const std::atomic<bool> kNever{false};

// The same seed always gives the same samples (standard deviation 0.1), so the expected steps and
// tokens are reproducible across runs.
std::vector<float> Noise(std::size_t count, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> samples(count);
  for (float& s : samples) s = normal(random);
  return samples;
}

// A model whose joint always picks `id`; the default step is right_context + 1 frames.
std::filesystem::path WriteForced(const test_support::TempDir& dir, int id,
                                  std::optional<int> max_symbols = 1, int right_context = 13,
                                  mx::Dtype dtype = mx::float32) {
  NemotronFixture fixture;
  fixture.max_symbols = max_symbols;
  fixture.right_context = right_context;
  fixture.dtype = dtype;
  test_support::WriteForcedNemotron(dir.path(), fixture, id);
  return dir.path();
}

// A model that ignores the audio and emits `first`, then successors[token] after each token.
std::filesystem::path WriteSuccessors(const test_support::TempDir& dir,
                                      const std::vector<int>& successors, int first,
                                      std::optional<int> max_symbols) {
  NemotronFixture fixture;
  fixture.max_symbols = max_symbols;
  fixture.right_context = 13;
  test_support::Tensors tensors = test_support::NemotronTensors(fixture);
  test_support::FollowSuccessors(tensors, fixture, successors, first);
  test_support::WriteNemotronDir(dir.path(), test_support::NemotronConfigJson(fixture), tensors);
  return dir.path();
}

std::vector<double> Times(const std::vector<NemotronStream::Token>& tokens) {
  std::vector<double> times;
  for (const auto& t : tokens) times.push_back(t.time);
  return times;
}

// One token per subsampled frame, 0.08 s apart; for example EveryFrame(3) gives {0, 0.08, 0.16}.
std::vector<double> EveryFrame(int frames) {
  std::vector<double> times;
  for (int i = 0; i < frames; ++i) times.push_back(0.08 * i);
  return times;
}

void ExpectTimes(const std::vector<NemotronStream::Token>& tokens,
                 const std::vector<double>& expected) {
  // The size check is an ASSERT so that a count mismatch stops before indexing past the shorter
  // vector.
  const std::vector<double> got = Times(tokens);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-9) << i;
}

// Returns the message of a std::invalid_argument thrown by the constructor, or "accepted" if
// construction succeeds; any other exception propagates and fails the test.
std::string InvalidArgument(const NemotronTranscriber& transcriber, const NemotronOptions& options) {
  try {
    NemotronStream stream(transcriber, options);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "accepted";
}

// The transcriber is created after its directory and deleted before it, because it is loaded from
// files in that directory.
class ForcedA : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    transcriber_ = new NemotronTranscriber(WriteForced(*dir_, kA));
  }
  static void TearDownTestSuite() {
    delete transcriber_;
    delete dir_;
  }
  static test_support::TempDir* dir_;
  static NemotronTranscriber* transcriber_;
};
test_support::TempDir* ForcedA::dir_ = nullptr;
NemotronTranscriber* ForcedA::transcriber_ = nullptr;

// 17,920 samples are one step of 14 frames: 111 mel frames are whole after the first piece, one
// short of a step; after the second 223 are, and the first step decodes.
TEST_F(ForcedA, AppendDecodesOnlyWholeSteps) {
  NemotronStream stream(*transcriber_, {});
  EXPECT_EQ(stream.chunk_frames(), 14);
  // Three steps of audio are generated, but only the first two are appended here.
  const std::vector<float> audio = Noise(3 * 17920);
  stream.Append(std::vector<float>(audio.begin(), audio.begin() + 17920), kNever);
  EXPECT_TRUE(stream.tokens().empty());
  stream.Append(std::vector<float>(audio.begin() + 17920, audio.begin() + 2 * 17920), kNever);
  // With max_symbols 1, the forced joint emits exactly one "a" on each of the 14 frames of the
  // first step.
  ExpectTimes(stream.tokens(), EveryFrame(14));
  EXPECT_EQ(stream.Text(), std::string(14, 'a'));
}

// One second: 99 whole mel frames, no step; the final decode takes 101 frames in one short step
// that keeps all 14 subsampled frames (101 -> 51 -> 26 -> 14).
TEST_F(ForcedA, TranscribeOfOneSecondDecodesOneShortStep) {
  NemotronStream stream(*transcriber_, {});
  const std::vector<float> second = Noise(16000);
  stream.Append(second, kNever);
  EXPECT_TRUE(stream.tokens().empty());
  // The final decode flushes the 99 buffered mel frames, which the stream pads to 101, so no step
  // is left pending.
  stream.Decode(-1, /*final=*/true, kNever);
  ExpectTimes(stream.tokens(), EveryFrame(14));

  const qwen3_asr::TranscriptionResult result = transcriber_->Transcribe(second, {}, kNever);
  EXPECT_EQ(result.text, std::string(14, 'a'));
  EXPECT_EQ(result.generated_token_count, 14);
  EXPECT_EQ(result.finish_reason, qwen3_asr::FinishReason::kStop);
  EXPECT_FALSE(result.language.has_value());
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(result.segments[0].start, 0.0);
  // The segment ends at 14 frames × 0.08 s = 1.12 s.
  EXPECT_NEAR(result.segments[0].end, 1.12, 1e-9);
  EXPECT_EQ(result.segments[0].text, std::string(14, 'a'));
  EXPECT_EQ(result.segments[0].speaker, "");
}

TEST_F(ForcedA, ASingleSampleGivesNothing) {
  // A one-sample input must yield no text, no segments and no counted tokens.
  const qwen3_asr::TranscriptionResult result = transcriber_->Transcribe({0.5f}, {}, kNever);
  EXPECT_EQ(result.text, "");
  EXPECT_TRUE(result.segments.empty());
  EXPECT_EQ(result.generated_token_count, 0);
}

TEST_F(ForcedA, RefusesAStepBelowOneFrame) {
  for (int frames : {0, -3}) {
    SCOPED_TRACE(frames);
    // The second options field is the step size in frames; zero and negative values are rejected,
    // and so is 2,000,000,000.
    EXPECT_EQ(InvalidArgument(*transcriber_, {std::nullopt, frames}), "chunk_frames must be positive");
  }
  EXPECT_EQ(InvalidArgument(*transcriber_, {std::nullopt, 2000000000}), "chunk_frames is too large");

  test_support::TempDir dir;
  // With right_context -1, the default step of right_context + 1 is zero frames, so a default
  // stream is refused while an explicit step of 2 is still accepted.
  const NemotronTranscriber no_look_ahead(WriteForced(dir, kA, 1, /*right_context=*/-1));
  EXPECT_EQ(InvalidArgument(no_look_ahead, {}), "chunk_frames must be positive");
  EXPECT_EQ(NemotronStream(no_look_ahead, {std::nullopt, 2}).chunk_frames(), 2);
}

TEST_F(ForcedA, StepSizesSetTheFramesPerStep) {
  // 1 s with steps of 2 frames: 6 whole steps (96 mel frames) while appending, then one short.
  NemotronStream stream(*transcriber_, {std::nullopt, 2});
  // Even with seven steps instead of one, the forced model emits the same 14 tokens at the same
  // times.
  stream.Finish(Noise(16000), kNever);
  ExpectTimes(stream.tokens(), EveryFrame(14));
}

TEST_F(ForcedA, CancellationBeforeAStepKeepsTheDecodedSteps) {
  NemotronStream stream(*transcriber_, {});
  const std::vector<float> audio = Noise(3 * 17920);
  stream.Append(std::vector<float>(audio.begin(), audio.begin() + 2 * 17920), kNever);
  ASSERT_EQ(stream.tokens().size(), 14u);
  // The flag is already set when Append starts, so the new audio never decodes a step.
  const std::atomic<bool> cancel{true};
  EXPECT_THROW(stream.Append(std::vector<float>(audio.begin() + 2 * 17920, audio.end()), cancel),
               qwen3_asr::TranscriptionCancelled);
  EXPECT_EQ(stream.tokens().size(), 14u);
  // Finish also checks the flag before its final step, and the 14 tokens from the earlier step
  // remain.
  EXPECT_THROW(stream.Finish({}, cancel), qwen3_asr::TranscriptionCancelled);
  EXPECT_EQ(stream.tokens().size(), 14u);
}

// The flag set once the encoder has run stops the step's symbol loop before its first symbol.
TEST_F(ForcedA, CancellationInsideTheSymbolLoop) {
  NemotronStream stream(*transcriber_, {});
  std::atomic<bool> cancel{false};
  int steps = 0;
  // The observer receives each step's encoder output; setting cancel here means the flag is raised
  // after the encoder has run but before any symbol is emitted.
  stream.ObserveSteps([&](const mx::array&) {
    ++steps;
    cancel = true;
  });
  EXPECT_THROW(stream.Finish(Noise(16000), cancel), qwen3_asr::TranscriptionCancelled);
  // Exactly one step is reached, and it contributes no tokens.
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(stream.tokens().empty());
}

TEST(NemotronStream, AlwaysBlankGivesNoText) {
  test_support::TempDir dir;
  // Id 6 is the blank, so every frame advances without emitting a symbol.
  const NemotronTranscriber transcriber(WriteForced(dir, /*id=*/6));
  const qwen3_asr::TranscriptionResult result = transcriber.Transcribe(Noise(24000), {}, kNever);
  EXPECT_EQ(result.text, "");
  EXPECT_TRUE(result.segments.empty());
}

TEST(NemotronStream, BfloatWeightsRun) {
  test_support::TempDir dir;
  // bfloat16 weights must still give the same 14 "a" tokens as float32.
  const NemotronTranscriber transcriber(WriteForced(dir, kA, 1, 13, mx::bfloat16));
  const qwen3_asr::TranscriptionResult result = transcriber.Transcribe(Noise(16000), {}, kNever);
  EXPECT_EQ(result.text, std::string(14, 'a'));

  NemotronFixture fixture;
  fixture.dtype = mx::bfloat16;
  test_support::TempDir random;
  // Random bfloat16 weights only need to run, with the result's token count matching the stream's
  // token list.
  test_support::WriteNemotronDir(random.path(), fixture);
  const NemotronTranscriber random_model(random.path());
  NemotronStream stream(random_model, {});
  stream.Finish(Noise(20000), kNever);
  EXPECT_EQ(stream.Result().generated_token_count, static_cast<int>(stream.tokens().size()));
}

// Random piece sizes reach the same steps as one Transcribe: the features of the trimmed buffer
// are those of the whole recording.
TEST(NemotronStream, RandomPiecesMatchTranscribe) {
  NemotronFixture fixture;
  // Up to three symbols per frame, so any misaligned frame would show up as different tokens or
  // times.
  fixture.max_symbols = 3;
  test_support::TempDir dir;
  test_support::Tensors tensors = test_support::NemotronTensors(fixture);
  test_support::WriteNemotronDir(dir.path(), test_support::NemotronConfigJson(fixture), tensors);
  const NemotronTranscriber transcriber(dir.path());
  const std::vector<float> audio = Noise(40000, 5);
  NemotronStream whole(transcriber, {});
  whole.Finish(audio, kNever);
  ASSERT_FALSE(whole.tokens().empty());

  std::mt19937 random(9);
  // Piece sizes range from 1 to 7000 samples, so some pieces fall inside a step and others cross
  // several step boundaries.
  std::uniform_int_distribution<std::size_t> size(1, 7000);
  NemotronStream pieces(transcriber, {});
  std::size_t from = 0;
  while (from < audio.size()) {
    // Clamped so that the last piece ends exactly at the end of the audio.
    const std::size_t count = std::min(size(random), audio.size() - from);
    pieces.Append(std::vector<float>(audio.begin() + from, audio.begin() + from + count), kNever);
    from += count;
  }
  pieces.Finish({}, kNever);
  ASSERT_EQ(pieces.tokens().size(), whole.tokens().size());
  for (std::size_t i = 0; i < whole.tokens().size(); ++i) {
    EXPECT_EQ(pieces.tokens()[i].text, whole.tokens()[i].text) << i;
    EXPECT_DOUBLE_EQ(pieces.tokens()[i].time, whole.tokens()[i].time) << i;
  }
}

// <en-US> (special, not shown), then ▁Hello, ▁world, "." and blank for ever after.
TEST(NemotronStream, SuccessorsGiveTextAndOneSentence) {
  test_support::TempDir dir;
  const NemotronTranscriber transcriber(
      WriteSuccessors(dir, {6, 2, 3, 6, 4, 1}, /*first=*/5, std::nullopt));
  const qwen3_asr::TranscriptionResult result =
      transcriber.Transcribe(Noise(16000), {"de-DE", std::nullopt}, kNever);
  EXPECT_EQ(result.text, "Hello world.");
  // The special <en-US> token is excluded from the count, leaving 3.
  EXPECT_EQ(result.generated_token_count, 3);
  // The language set in the options is reported as the result's language, while the segment's own
  // language stays empty.
  EXPECT_EQ(result.language, "de-DE");
  ASSERT_EQ(result.segments.size(), 1u);
  // The segment keeps the leading space from ▁, which the result text drops.
  EXPECT_EQ(result.segments[0].text, " Hello world.");
  EXPECT_DOUBLE_EQ(result.segments[0].start, 0.0);
  EXPECT_NEAR(result.segments[0].end, 0.08, 1e-12);
  EXPECT_FALSE(result.segments[0].language.has_value());
}

TEST(NemotronStream, MaxSymbolsAdvancesTheFrameAfterTheLastAllowed) {
  test_support::TempDir dir;
  // Starting at 4, successors[4]=4, so the joint never chooses blank; the cap of 10 forces the
  // frame forward, giving 10 tokens at each of the 14 frames.
  const NemotronTranscriber transcriber(WriteSuccessors(dir, {6, 2, 3, 6, 4, 1}, kA, 10));
  NemotronStream stream(transcriber, {});
  stream.Finish(Noise(16000), kNever);
  std::vector<double> expected;
  for (int frame = 0; frame < 14; ++frame) expected.insert(expected.end(), 10, 0.08 * frame);
  ExpectTimes(stream.tokens(), expected);
}

TEST(NemotronStream, ANeverBlankCycleEndsAtTheCap) {
  test_support::TempDir dir;
  // With no configured cap, kMaxSymbolsPerFrame is the only bound on each frame.
  const NemotronTranscriber transcriber(WriteSuccessors(dir, {6, 2, 3, 6, 4, 1}, kA, std::nullopt));
  NemotronStream stream(transcriber, {});
  stream.Finish(Noise(16000), kNever);
  std::vector<double> expected;
  for (int frame = 0; frame < 14; ++frame) {
    expected.insert(expected.end(), kMaxSymbolsPerFrame, 0.08 * frame);
  }
  ExpectTimes(stream.tokens(), expected);
}

// A stream of several steps of two frames with a left context of 4, so the attention history
// slides, and a short last step, against the float64 reference over the bfloat16-rounded features
// of the whole recording; the joint scores are taken against the prediction from no token and
// the one after token 2.
TEST(NemotronStream, MatchesTheReference) {
  NemotronFixture fixture;
  // Right context 1 gives steps of 2 frames, and left context 4 makes the attention history slide
  // across steps.
  fixture.left_context = 4;
  fixture.right_context = 1;
  test_support::TempDir dir;
  const auto model_dir = dir.path() / "model";
  const auto out = dir.path() / "out";
  std::filesystem::create_directories(out);
  test_support::WriteNemotronDir(model_dir, fixture);
  const NemotronTranscriber transcriber(model_dir);
  const NemotronModel& model = transcriber.model();

  const std::vector<float> audio = Noise(17234, 3);
  // The same features the transcriber computes are transposed and saved, so the reference starts
  // from identical input.
  const mx::array features = mx::transpose(transcriber.extractor()(audio), {0, 2, 1});
  mx::save((dir.path() / "features.npy").string(), features);
  const int token = 2;
  // The script writes steps.json plus encoded_<s>.npy and logits_<s>.npy for each step into out.
  test_support::RunPython("tests/models/nemotron/model_reference.py",
                          {model_dir.string(), (dir.path() / "features.npy").string(),
                           std::to_string(audio.size()), "2", "de-DE", std::to_string(token),
                           out.string()});

  NemotronStream stream(transcriber, {"de-DE", std::nullopt});
  std::vector<mx::array> steps;
  stream.ObserveSteps([&](const mx::array& encoded) {
    // Evaluated immediately so the stored array holds this step's values.
    mx::eval(encoded);
    steps.push_back(encoded);
  });
  stream.Finish(audio, kNever);

  std::ifstream listing(out / "steps.json");
  const nlohmann::json expected_steps = nlohmann::json::parse(listing);
  ASSERT_EQ(steps.size(), expected_steps.size());
  ASSERT_GE(steps.size(), 6u);
  // 17,234 samples: 107 mel frames whole while appending (6 steps of 16), then 108 in all.
  EXPECT_EQ(expected_steps.back()["mel"], nlohmann::json({96, 108}));

  // Predictions from no token and from token 2 are concatenated along axis 1, so the joint is
  // checked against both prediction states.
  const auto [first, state] = model.Predict(std::nullopt, std::nullopt);
  const auto [second, unused] = model.Predict(token, state);
  const mx::array predictions = mx::concatenate({first, second}, 1);
  float largest = 0.0f;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE(s);
    const mx::array encoded = mx::load((out / ("encoded_" + std::to_string(s) + ".npy")).string());
    const mx::array logits = mx::load((out / ("logits_" + std::to_string(s) + ".npy")).string());
    const float encoded_difference = test_support::MaxAbsDifference(steps[s], encoded);
    const float logits_difference =
        test_support::MaxAbsDifference(model.JointLogits(steps[s], predictions), logits);
    EXPECT_LT(encoded_difference, 1e-4f);
    EXPECT_LT(logits_difference, 1e-4f);
    largest = std::max({largest, encoded_difference, logits_difference});
  }
  // Recorded as a test property so that the margin under 1e-4 appears in the test output.
  RecordProperty("largest_difference", std::to_string(largest));
}

}  // namespace
}  // namespace nemotron
