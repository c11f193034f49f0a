/*
 * Exercises ParakeetModel's three stages on fixture directories. Features turns samples into
 * float32 normalised mel frames. Encode runs those frames through the strided subsampling and the
 * encoder layers. Decode takes one encoder frame, the previous token and the LSTM state, and
 * returns a token, a duration index and the new state. The tests check frame counts, failures from
 * missing tensors, agreement with a float64 Python reference, the blank's embedding row and the
 * joint's argmax; a missing tensor loads without error and is named only when the stage that needs
 * it runs.
 */
#include "models/parakeet/model.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/model_dir.h"
#include "tests/support/parakeet_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace parakeet {
namespace {

namespace mx = mlx::core;
using test_support::MaxAbsDifference;

// The message of the std::runtime_error that `run` throws, or "" when it throws none.
template <typename F>
std::string RuntimeFailure(F run) {
  // Only std::runtime_error is caught; any other exception escapes and fails the test.
  try {
    run();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A tone with a little noise, so that every mel band carries energy.
std::vector<float> Audio(int count) {
  // Fixed seeds make the noise, and so every expected value below, the same on each run.
  const std::vector<float> noise = test_support::FloatValues(
      test_support::RandomArray({count}, /*seed=*/5, /*scale=*/0.05f));
  std::vector<float> samples(count);
  for (int i = 0; i < count; ++i) {
    // This is a 440 Hz sine at 16000 samples per second with amplitude 0.3.
    samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f) + noise[i];
  }
  return samples;
}

TEST(ParakeetEncoder, FrameCountsFollowTheStridedConvolutions) {
  struct Case {
    const char* name;
    int first_kernel;
    int samples;
    int feature_frames;
    int encoder_frames;
  };
  // Here 80000 samples give 501 feature frames at the 160-sample hop, and each stride-2 layer maps
  // n frames to (n + 1) / 2 rounded down. A first kernel of height 1 removes one of the halvings.
  const std::vector<Case> cases = {
      {"five seconds", 3, 80000, 501, 63},  // 501 -> 251 -> 126 -> 63
      {"two samples", 3, 2, 1, 1},
      {"first kernel of height 1 keeps stride 1", 1, 80000, 501, 126},  // 501 -> 251 -> 126
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ParakeetFixture fixture;
    fixture.first_kernel = c.first_kernel;
    test_support::TempDir dir;
    test_support::WriteParakeetDir(dir.path(), fixture);
    const ParakeetModel model(dir.path());
    const mx::array features = model.Features(Audio(c.samples));
    // Features stay float32 even though the encoder runs in bfloat16.
    EXPECT_EQ(features.dtype(), mx::float32);
    EXPECT_EQ(features.shape(), (mx::Shape{1, c.feature_frames, fixture.features}));
    const mx::array encoded = model.Encode(features);
    EXPECT_EQ(encoded.shape(), (mx::Shape{1, c.encoder_frames, fixture.d_model}));
    EXPECT_EQ(encoded.dtype(), mx::bfloat16);
    // Evaluating forces the lazy graph, so a shape or weight error would surface here.
    mx::eval(encoded);
    if (c.samples == 2) {
      // One frame has no deviation: every normalised feature is 0.
      const std::vector<float> values = test_support::FloatValues(features);
      EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; }));
    }
  }
}

TEST(ParakeetEncoder, MissingPositionBiasFailsAtTheFirstEncode) {
  const test_support::ParakeetFixture fixture;
  test_support::Tensors tensors = test_support::ParakeetTensors(fixture);
  tensors.erase("encoder.layers.1.self_attn.pos_bias_v");
  test_support::TempDir dir;
  test_support::WriteParakeetDir(dir.path(), test_support::ParakeetConfigJson(fixture), tensors);
  // The load succeeds without the tensor, which is looked up only when the encoder needs it.
  const ParakeetModel model(dir.path());
  const mx::array features = model.Features(Audio(3200));
  // The lambda covers both Encode and eval, so the message is caught wherever the lookup throws.
  EXPECT_EQ(RuntimeFailure([&] { mx::eval(model.Encode(features)); }),
            "checkpoint is missing encoder.layers.1.self_attn.pos_bias_v");
}

// Features, the encoder over five frames and one step from a non-blank token, against the
// float64 reference on float32 weights; then the loaded bfloat16 model on the same directory.
TEST(ParakeetModel, MatchesTheReferenceForwardPass) {
  const test_support::ParakeetFixture fixture;
  test_support::TempDir dir;
  // These are the checkpoint, the .npy inputs the reference script reads, and the directory the
  // script writes its results into.
  const auto model_dir = dir.path() / "model";
  const auto inputs = dir.path() / "inputs";
  const auto out = dir.path() / "out";
  std::filesystem::create_directories(inputs);
  std::filesystem::create_directories(out);
  test_support::WriteParakeetDir(model_dir, fixture);

  const std::vector<float> samples = Audio(4000);
  // The encoder and decoder get random inputs of their own instead of the computed features, so
  // each stage is compared on its own.
  const mx::array features =
      test_support::RandomArray({1, 40, fixture.features}, /*seed=*/3, /*scale=*/1.0f);
  const mx::array frame =
      test_support::RandomArray({1, 1, fixture.d_model}, /*seed=*/4, /*scale=*/1.0f);
  // Two LSTM layers and batch 1, with distinct seeds for h and c.
  const mx::array h = test_support::RandomArray({2, 1, fixture.pred_hidden}, 6, 0.5f);
  const mx::array c = test_support::RandomArray({2, 1, fixture.pred_hidden}, 7, 0.5f);
  const int token = 1;
  mx::save((inputs / "samples.npy").string(),
           mx::array(samples.data(), {static_cast<int>(samples.size())}));
  mx::save((inputs / "features.npy").string(), features);
  mx::save((inputs / "frame.npy").string(), frame);
  mx::save((inputs / "token.npy").string(), mx::array({token}, mx::int32));
  mx::save((inputs / "h.npy").string(), h);
  mx::save((inputs / "c.npy").string(), c);
  test_support::RunPython("tests/models/parakeet/model_reference.py",
                          {model_dir.string(), inputs.string(), out.string()});
  auto expected = [&](const char* name) { return mx::load((out / name).string()); };
  // decision.npy holds two int32 values: the reference's token and its duration index.
  const std::vector<int> decision = [&] {
    mx::array d = expected("decision.npy");
    mx::eval(d);
    return std::vector<int>(d.data<std::int32_t>(), d.data<std::int32_t>() + 2);
  }();

  struct Variant {
    const char* name;
    WeightTypes types;
    mx::Dtype dtype;
    float tolerance;
  };
  // bfloat16 keeps 8 significant bits: about 0.4 % per rounding, through two layers.
  for (const Variant& v : {Variant{"float32 weights", WeightTypes::kStored, mx::float32, 1e-4f},
                           Variant{"bfloat16 model", WeightTypes::kBfloat16, mx::bfloat16, 0.06f}}) {
    SCOPED_TRACE(v.name);
    // The same directory is loaded once per variant: float32 as stored, then converted to
    // bfloat16.
    const ParakeetModel model(ReadConfig(model_dir), model_dir, v.types);
    const mx::array got_features = model.Features(samples);
    EXPECT_EQ(got_features.dtype(), mx::float32);
    // Features are float32 in both variants, so both share the 1e-4 bound.
    EXPECT_LT(MaxAbsDifference(got_features, expected("features.npy")), 1e-4f);

    const mx::array encoded = model.Encode(features);
    EXPECT_EQ(encoded.dtype(), v.dtype);
    EXPECT_LT(MaxAbsDifference(encoded, expected("encoded.npy")), v.tolerance);

    // The inputs are cast to the variant's type so that the decoder runs in that type.
    const DecoderStep step =
        model.Decode(mx::astype(frame, v.dtype), token, mx::astype(h, v.dtype),
                     mx::astype(c, v.dtype));
    EXPECT_EQ(step.h.dtype(), v.dtype);
    // The decision must match exactly, even in bfloat16.
    EXPECT_EQ(step.token, decision[0]);
    EXPECT_EQ(step.duration_index, decision[1]);
    EXPECT_LT(MaxAbsDifference(step.h, expected("step_h.npy")), v.tolerance);
    EXPECT_LT(MaxAbsDifference(step.c, expected("step_c.npy")), v.tolerance);
  }
}

TEST(ParakeetDecoder, FirstStepIgnoresTheBlankRowOfTheEmbedding) {
  const test_support::ParakeetFixture fixture;
  // The blank's id is the vocabulary size, one past the last token.
  const int blank = static_cast<int>(fixture.vocabulary.size());
  test_support::Tensors tensors = test_support::ParakeetTensors(fixture);
  std::vector<DecoderStep> steps;
  // The blank row is set to 0 and then to 5; if the first step read that row, the two steps would
  // differ.
  for (float row_value : {0.0f, 5.0f}) {
    SCOPED_TRACE(row_value);
    mx::array embed = tensors.at("decoder.prediction.embed.weight");
    embed = mx::slice_update(embed, mx::full({1, fixture.pred_hidden}, row_value), mx::Shape{blank, 0},
                             mx::Shape{blank + 1, fixture.pred_hidden});
    mx::eval(embed);
    tensors.insert_or_assign("decoder.prediction.embed.weight", embed);
    test_support::TempDir dir;
    test_support::WriteParakeetDir(dir.path(), test_support::ParakeetConfigJson(fixture),
                                   tensors);
    const ParakeetModel model(dir.path());
    const auto [h, c] = model.InitialState();
    EXPECT_EQ(h.shape(), (mx::Shape{2, 1, fixture.pred_hidden}));
    const mx::array frame = mx::astype(
        test_support::RandomArray({1, 1, fixture.d_model}, 4, 1.0f), mx::bfloat16);
    // The blank as previous token, together with the initial state, is the first step of a decode.
    steps.push_back(model.Decode(frame, blank, h, c));
  }
  EXPECT_EQ(steps[0].token, steps[1].token);
  EXPECT_EQ(steps[0].duration_index, steps[1].duration_index);
  // The check uses zero, not a tolerance: the results must be identical.
  EXPECT_EQ(MaxAbsDifference(steps[0].h, steps[1].h), 0.0f);
  EXPECT_EQ(MaxAbsDifference(steps[0].c, steps[1].c), 0.0f);
}

TEST(ParakeetDecoder, ConstantJointPicksTheHighestTokenAndDuration) {
  struct Case {
    const char* name;
    std::vector<float> bias;  // four tokens, the blank, five durations
    int token;
    int duration_index;
  };
  // The first five biases score the four tokens and the blank, and the last five score the
  // durations. In the first case index 4 (value 3) and duration index 7 - 5 = 2 win; in the
  // second, token 1 (value 4) and duration index 9 - 5 = 4 win.
  const std::vector<Case> cases = {
      {"blank scores highest", {0, 1, 0, 0, 3, 0, 0, 2, 0, 0}, 4, 2},
      {"a token scores highest", {0, 4, 0, 0, 3, 0, 0, 0, 0, 1}, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::ParakeetFixture fixture;
    test_support::Tensors tensors = test_support::ParakeetTensors(fixture);
    // With SetConstantJoint the joint's choice follows the bias, whatever the frame and state.
    test_support::SetConstantJoint(tensors, c.bias);
    test_support::TempDir dir;
    test_support::WriteParakeetDir(dir.path(), test_support::ParakeetConfigJson(fixture),
                                   tensors);
    const ParakeetModel model(dir.path());
    const mx::array encoded = model.Encode(model.Features(Audio(3200)));
    const auto [h, c0] = model.InitialState();
    // The second encoder frame, kept three-dimensional as Decode takes it.
    const mx::array frame = mx::slice(encoded, {0, 1, 0}, {1, 2, fixture.d_model});
    // Both the blank and token 0 as previous token must give the bias's choice.
    for (int previous : {4, 0}) {
      const DecoderStep step = model.Decode(frame, previous, h, c0);
      EXPECT_EQ(step.token, c.token);
      EXPECT_EQ(step.duration_index, c.duration_index);
    }
  }
}

TEST(ParakeetDecoder, MissingSecondLayerInputWeightFailsAtTheFirstStep) {
  const test_support::ParakeetFixture fixture;
  test_support::Tensors tensors = test_support::ParakeetTensors(fixture);
  tensors.erase("decoder.prediction.dec_rnn.lstm.1.Wx");
  test_support::TempDir dir;
  test_support::WriteParakeetDir(dir.path(), test_support::ParakeetConfigJson(fixture), tensors);
  // The model loads; the second layer's input weight is needed only at decode.
  const ParakeetModel model(dir.path());
  const auto [h, c] = model.InitialState();
  const mx::array frame = mx::zeros({1, 1, fixture.d_model}, mx::bfloat16);
  // No eval is called: Decode itself throws the message.
  EXPECT_EQ(RuntimeFailure([&] { model.Decode(frame, 4, h, c); }),
            "checkpoint is missing decoder.prediction.dec_rnn.lstm.1.Wx");
}

}  // namespace
}  // namespace parakeet
