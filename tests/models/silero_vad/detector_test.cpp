/*
 * Exercises SileroVAD on small random checkpoints that the test support writes into a TempDir,
 * with TestSignal as input. The tests fix how many probabilities a signal yields. They check the
 * whole-signal path against a NumPy reference script, and bit for bit against chunk-by-chunk
 * streaming through Feed and FeedChunks. They also check how a StreamState carries the LSTM's h
 * and c and the 64-sample context from one call to the next. Malformed states must throw
 * std::invalid_argument and leave the state untouched, and Weight and Conv1d are checked directly
 * on named tensors.
 */
#include "models/silero_vad/detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/python.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"

namespace silero_vad {
namespace {

using test_support::SileroVadDims;
using test_support::TempDir;

// A signal with some structure: a chirp-like tone plus seeded noise, at 16 kHz.
std::vector<float> TestSignal(std::size_t samples, std::uint32_t seed) {
  std::vector<float> out(samples);
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < samples; ++i) {
    // A linear congruential update. uint32_t arithmetic wraps modulo 2^32, so the sequence depends
    // only on the seed.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 give [0, 1), so noise lies in [-0.5, 0.5) and 0.2 * noise in
    // [-0.1, 0.1).
    const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    const double t = static_cast<double>(i) / kSampleRate;
    // The frequency term 200 + 300 t rises with time; at t = 1 s the phase argument is 2π · 500 ·
    // 1. With amplitude 0.4, the sum stays within about ±0.5.
    out[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * (200.0 + 300.0 * t) * t)) +
             0.2f * noise;
  }
  return out;
}

using test_support::ReadFloats;
using test_support::WriteFloats;

TEST(SileroVAD, GivesOneProbabilityPerStartedChunk) {
  TempDir dir;
  test_support::WriteSileroVadDir(dir.path(), /*seed=*/1);
  const SileroVAD model(dir.path());
  // The expected count is ceil(samples / 512): 513 gives 2, 16000 gives 31.25 rounded up to 32,
  // and 0 samples give none. Every value must lie strictly inside (0, 1).
  const struct {
    std::size_t samples;
    std::size_t probabilities;
  } cases[] = {{0, 0}, {1, 1}, {511, 1}, {512, 1}, {513, 2}, {1024, 2}, {1025, 3}, {16000, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const auto probabilities = model.PredictProbabilities(TestSignal(c.samples, 3));
    EXPECT_EQ(probabilities.size(), c.probabilities);
    for (float p : probabilities) EXPECT_TRUE(p > 0.0f && p < 1.0f) << p;
  }
}

TEST(SileroVAD, MatchesNumpyReference) {
  SileroVadDims no_pad;
  no_pad.pad = 0;
  // The real geometry (256-sample STFT every 128 samples, 64 reflected samples, 129 bins) gives
  // one frame per chunk; the small one gives 18.
  SileroVadDims real_geometry;
  real_geometry.cutoff = 129;
  real_geometry.stft_width = 256;
  real_geometry.hop = 128;
  real_geometry.pad = 64;
  const struct {
    const char* name;
    SileroVadDims dims;
  } cases[] = {{"small, 18 frames per chunk", {}},
               {"no reflected pad", no_pad},
               {"real geometry, one frame per chunk", real_geometry}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test_support::WriteSileroVadDir(dir.path() / "model", /*seed=*/2, c.dims);
    // 40 · 512 + 100 = 20580 samples: 40 full chunks and a 100-sample partial one, hence 41
    // probabilities.
    const auto samples = TestSignal(40 * 512 + 100, 5);
    WriteFloats(dir.path() / "samples.f32", samples);
    // The script reads the model directory and the raw float32 samples, and writes its
    // probabilities to expected.f32 for the comparison below.
    test_support::RunPython("tests/models/silero_vad/model_reference.py",
                            {(dir.path() / "model").string(), (dir.path() / "samples.f32").string(),
                             (dir.path() / "expected.f32").string()});
    const auto expected = ReadFloats(dir.path() / "expected.f32");
    const auto actual = SileroVAD(dir.path() / "model").PredictProbabilities(samples);
    ASSERT_EQ(actual.size(), 41u);
    ASSERT_EQ(expected.size(), actual.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      // All three geometries are held to a 2e-6 absolute tolerance per chunk.
      EXPECT_NEAR(actual[i], expected[i], 2e-6) << "chunk " << i;
    }
  }
}

TEST(SileroVAD, StreamingEqualsWholeSignalExactly) {
  TempDir dir;
  test_support::WriteSileroVadDir(dir.path(), /*seed=*/4);
  const SileroVAD model(dir.path());
  // More than one block of the whole-signal path (256 chunks), the last chunk incomplete.
  auto samples = TestSignal(270 * 512 + 300, 9);
  // whole is computed on the unpadded signal, before the resize.
  const auto whole = model.PredictProbabilities(samples);
  // Zero-padding to 271 full chunks lets Feed take whole chunks. The test thus requires the
  // whole-signal result for the 300-sample last chunk to equal that chunk fed zero-padded.
  samples.resize(271 * 512, 0.0f);

  StreamState state;
  std::vector<float> streamed;
  for (std::size_t offset = 0; offset < samples.size(); offset += kChunkSamples) {
    streamed.push_back(model.Feed(samples.data() + offset, state));
  }
  // Exact float equality, not closeness.
  EXPECT_EQ(streamed, whole);

  // Runs of chunks of any length continue the same stream.
  StreamState blocks_state;
  std::vector<float> in_blocks;
  std::size_t chunk = 0;
  // Runs of 1, 7, 260, 2 and 1 chunks sum to 271, and the run of 260 crosses the 256-chunk block
  // size.
  for (std::size_t run : {1, 7, 260, 2, 1}) {
    const auto part = model.FeedChunks(samples.data() + chunk * kChunkSamples, run, blocks_state);
    in_blocks.insert(in_blocks.end(), part.begin(), part.end());
    chunk += run;
  }
  ASSERT_EQ(chunk, 271u);
  EXPECT_EQ(in_blocks, whole);
}

TEST(SileroVAD, FeedCarriesStateAndContext) {
  TempDir dir;
  test_support::WriteSileroVadDir(dir.path(), /*seed=*/6);
  const SileroVAD model(dir.path());
  const auto samples = TestSignal(1024, 11);

  StreamState state;
  // A default state has no LSTM arrays yet and a context of 64 zeros.
  EXPECT_FALSE(state.h.has_value());
  EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));
  const float first = model.Feed(samples.data(), state);
  ASSERT_TRUE(state.h.has_value() && state.c.has_value());
  EXPECT_EQ(state.h->shape(), (mlx::core::Shape{1, 8}));
  // After one chunk, the context is that chunk's last 64 samples, 448 to 511.
  EXPECT_EQ(state.context, std::vector<float>(samples.begin() + 448, samples.begin() + 512));
  const float second = model.Feed(samples.data() + 512, state);
  EXPECT_EQ(state.context, std::vector<float>(samples.begin() + 960, samples.end()));

  // A fresh state gives the first chunk's probability again; the second depends on the state.
  StreamState fresh;
  // Feeding does not change the model: a new state on the same first chunk repeats first exactly.
  EXPECT_EQ(model.Feed(samples.data(), fresh), first);
  StreamState other;
  // Fed from a fresh state, the second chunk lacks the first chunk's h, c and context, so its
  // probability must differ.
  EXPECT_NE(model.Feed(samples.data() + 512, other), second);
}

TEST(SileroVAD, StateArraysOfAnyLayoutContinueTheStream) {
  namespace mx = mlx::core;
  TempDir dir;
  test_support::WriteSileroVadDir(dir.path(), /*seed=*/6);
  const SileroVAD model(dir.path());
  const auto samples = TestSignal(1024, 12);
  StreamState first;
  model.Feed(samples.data(), first);

  // A state's h and c need not be evaluated, contiguous float32 arrays: each form continues as
  // the same values held plainly do. All but the first are evaluated views.
  const auto wide = mx::reshape(mx::arange(-0.8, 0.8, 0.1, mx::float32), {1, 16});
  // wide holds the 16 values -0.8 to 0.7 in steps of 0.1 as [1, 16]. The strided cases take its
  // even and odd columns, giving [1, 8] views.
  struct {
    const char* name;
    mx::array h;
    mx::array c;
  } cases[] = {
      {"unevaluated", mx::multiply(*first.h, mx::array(1.0f)), mx::add(*first.c, mx::array(0.0f))},
      {"broadcast", mx::full({1, 8}, 0.25f), mx::full({1, 8}, -0.5f)},
      {"strided", mx::slice(wide, {0, 0}, {1, 16}, {1, 2}), mx::slice(wide, {0, 1}, {1, 16}, {1, 2})},
      {"float16", mx::astype(mx::full({1, 8}, 0.125f), mx::float16),
       mx::astype(mx::full({1, 8}, 2.0f), mx::float16)},
  };
  // Index 0 is left unevaluated; the rest are evaluated before use.
  for (std::size_t i = 1; i < std::size(cases); ++i) mx::eval({cases[i].h, cases[i].c});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState given = first;
    given.h = c.h;
    given.c = c.c;
    StreamState plain = first;
    // The reference state holds the same values as evaluated, contiguous float32 arrays.
    plain.h = mx::contiguous(mx::astype(c.h, mx::float32));
    plain.c = mx::contiguous(mx::astype(c.c, mx::float32));
    mx::eval({*plain.h, *plain.c});
    EXPECT_EQ(model.Feed(samples.data() + 512, given), model.Feed(samples.data() + 512, plain));
    // The updated h and c must match too, not only the probability.
    EXPECT_TRUE(mx::array_equal(*given.h, *plain.h).item<bool>());
    EXPECT_TRUE(mx::array_equal(*given.c, *plain.c).item<bool>());
  }
}

TEST(SileroVAD, MalformedStateIsRefusedAndKept) {
  TempDir dir;
  test_support::WriteSileroVadDir(dir.path(), /*seed=*/6);
  const SileroVAD model(dir.path());
  const auto samples = TestSignal(512, 1);
  StreamState state;
  state.context.assign(10, 1.0f);
  // A 10-sample context instead of 64 is refused before anything changes: context keeps its values
  // and h stays empty.
  EXPECT_THROW(model.Feed(samples.data(), state), std::invalid_argument);
  EXPECT_EQ(state.context, std::vector<float>(10, 1.0f));
  EXPECT_FALSE(state.h.has_value());

  // An LSTM state of another width (another model's) or half of one is refused as well.
  const auto narrow = mlx::core::zeros({1, 3});
  const auto fits = mlx::core::zeros({1, 8});
  const struct {
    const char* name;
    std::optional<mlx::core::array> h;
    std::optional<mlx::core::array> c;
  } cases[] = {{"narrow", narrow, narrow}, {"narrow c", fits, narrow}, {"h alone", fits, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState other;
    other.h = c.h;
    other.c = c.c;
    EXPECT_THROW(model.Feed(samples.data(), other), std::invalid_argument);
    EXPECT_EQ(other.context, std::vector<float>(64, 0.0f));
    // The refused state keeps the h it was given.
    EXPECT_EQ(other.h->shape(), c.h->shape());
  }
}

TEST(SileroVAD, NamedTensorsAndConvolution) {
  TempDir dir;
  test_support::WriteSileroVadDir(dir.path(), /*seed=*/8);
  const SileroVAD model(dir.path());
  EXPECT_EQ(model.Weight("conv2.weight").shape(), (mlx::core::Shape{8, 3, 12}));
  try {
    // An absent name throws std::runtime_error with the name in its message.
    model.Weight("conv9.weight");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Silero VAD checkpoint is missing conv9.weight");
  }
  // A [1, 5, 12] input through conv2 (stride 2, padding 1): [1, 3, 8], bias included.
  const auto x = mlx::core::ones({1, 5, 12});
  // Input is [batch, length, channels] against the [8, 3, 12] weight, so the output length is (5 +
  // 2·1 − 3) / 2 + 1 = 3 with 8 output channels.
  const auto y = model.Conv1d(x, "conv2", /*stride=*/2, /*padding=*/1);
  EXPECT_EQ(y.shape(), (mlx::core::Shape{1, 3, 8}));
  // The middle frame sees all three taps: the sum of the weights over taps and inputs, plus bias.
  const auto expected =
      mlx::core::add(mlx::core::sum(model.Weight("conv2.weight"), std::vector<int>{1, 2}),
                     model.Weight("conv2.bias"));
  // Frame 1 reads padded positions 2 to 4, which are input positions 1 to 3, none of them padding.
  // The slice is reshaped to [8] and compared with a relative tolerance of 1e-5 and an absolute
  // tolerance of 1e-6.
  const auto middle = mlx::core::reshape(mlx::core::slice(y, {0, 1, 0}, {1, 2, 8}), {8});
  EXPECT_TRUE(mlx::core::allclose(middle, expected, 1e-5, 1e-6).item<bool>());
}

}  // namespace
}  // namespace silero_vad
