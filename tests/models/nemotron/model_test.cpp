/*
 * Tests NemotronModel loading and its building blocks on small checkpoints that the test-support
 * fixture writes into temporary directories. The load tests check that the stored weight type
 * survives one or two shards. They also check that missing config or weight files are reported
 * before the configuration is validated, and that a missing tensor fails only when a method reads
 * it. NemotronPieces loads one model for its whole suite and checks the values and shapes from
 * RelativePositions, Subsample, StreamLayer's caches, Predict and JointLogits. The prompt tests
 * cover language fallback and what ApplyPrompt appends.
 */
#include "models/nemotron/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/nemotron_dir.h"
#include "tests/support/temp_dir.h"

namespace nemotron {
namespace {

namespace mx = mlx::core;
using test_support::FloatValues;
using test_support::NemotronFixture;

// Returns the load's exception message, or "loaded" so that an unexpected success shows as a
// mismatched string.
std::string LoadFailure(const std::filesystem::path& dir) {
  try {
    NemotronModel model(dir);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

TEST(NemotronModelLoad, KeepsTheStoredWeightTypeAcrossShards) {
  for (const auto dtype : {mx::float32, mx::bfloat16}) {
    SCOPED_TRACE(dtype == mx::float32 ? "float32" : "bfloat16");
    NemotronFixture fixture;
    fixture.dtype = dtype;
    test_support::TempDir one;
    test_support::TempDir two;
    test_support::WriteNemotronDir(one.path(), fixture);
    test_support::WriteNemotronDir(two.path(), fixture, /*shards=*/2);
    const NemotronModel single(one.path());
    const NemotronModel sharded(two.path());
    // Each name is compared for type against the fixture and for values between the single and
    // two-shard checkpoints.
    for (const char* name : {"encoder.layers.1.conv.depthwise_conv.weight", "joint.enc.weight",
                             "decoder.prediction.dec_rnn.lstm.0.Wh"}) {
      EXPECT_EQ(single.checkpoint().Weight(name).dtype(), dtype) << name;
      EXPECT_EQ(FloatValues(single.checkpoint().Weight(name)),
                FloatValues(sharded.checkpoint().Weight(name)))
          << name;
    }
    EXPECT_EQ(single.config().vocabulary, fixture.vocabulary);
  }
}

TEST(NemotronModelLoad, ReportsMissingFilesBeforeAnyKey) {
  test_support::TempDir no_config;
  EXPECT_EQ(LoadFailure(no_config.path()),
            "cannot read " + (no_config.path() / "config.json").string());

  // Without weights the broken configuration is never read.
  test_support::TempDir no_weights;
  nlohmann::json config = test_support::NemotronConfigJson({});
  config["encoder"]["n_heads"] = 3;
  test_support::WriteJson(no_weights.path() / "config.json", config);
  // The expected error names the weights, not the 3-head configuration, so the weight files are
  // looked for before the configuration is read.
  EXPECT_EQ(LoadFailure(no_weights.path()), "no .safetensors files in " + no_weights.path().string());
}

TEST(NemotronModelLoad, FindsAMissingTensorOnlyWhenItIsRead) {
  test_support::TempDir dir;
  NemotronFixture fixture;
  test_support::Tensors tensors = test_support::NemotronTensors(fixture);
  tensors.erase("encoder.pre_encode.conv.0.weight");
  test_support::WriteNemotronDir(dir.path(), test_support::NemotronConfigJson(fixture), tensors);
  // Construction succeeds without the tensor; only Subsample, which reads it, fails, and the error
  // names the key.
  const NemotronModel model(dir.path());
  try {
    model.Subsample(mx::zeros({1, 8, fixture.features}));
    ADD_FAILURE() << "ran without the tensor";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "checkpoint is missing encoder.pre_encode.conv.0.weight");
  }
}

class NemotronPieces : public ::testing::Test {
 protected:
  // Created with new and freed in TearDownTestSuite, so one directory and model serve every test
  // of the suite. The left context of 70 lets the attention cache grow over five steps of 14
  // frames.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    NemotronFixture fixture;
    fixture.left_context = 70;
    test_support::WriteNemotronDir(dir_->path(), fixture);
    model_ = new NemotronModel(dir_->path());
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  static test_support::TempDir* dir_;
  static NemotronModel* model_;
};
test_support::TempDir* NemotronPieces::dir_ = nullptr;
NemotronModel* NemotronPieces::model_ = nullptr;

TEST_F(NemotronPieces, RelativePositionsFollowTheSinusoidalTable) {
  const int d = model_->config().d_model;
  for (int n : {1, 3}) {
    SCOPED_TRACE(n);
    const mx::array table = model_->RelativePositions(n, mx::float32);
    ASSERT_EQ(table.shape(), (mx::Shape{1, 2 * n - 1, d}));
    const std::vector<float> values = FloatValues(table);
    for (int row = 0; row < 2 * n - 1; ++row) {
      // Row 0 holds the largest position n-1 and the last row holds -(n-1): for n = 3 the rows are
      // 2, 1, 0, -1, -2. Even columns hold sin(p*f), odd columns cos(p*f).
      const double p = n - 1 - row;
      for (int j = 0; j < d; j += 2) {
        // f = 10000^(-j/d), computed through exp and log.
        const double f = std::exp(-j * std::log(10000.0) / d);
        EXPECT_NEAR(values[row * d + j], std::sin(p * f), 1e-6) << row << " " << j;
        EXPECT_NEAR(values[row * d + j + 1], std::cos(p * f), 1e-6) << row << " " << j;
      }
    }
  }
  // n = 1: only position 0, so the sines are exactly 0 and the cosines exactly 1.
  const std::vector<float> zero = FloatValues(model_->RelativePositions(1, mx::float32));
  for (int j = 0; j < d; ++j) EXPECT_EQ(zero[j], j % 2 == 0 ? 0.0f : 1.0f);
  // n = 3: the row of position 1 holds sin(1) and cos(1) in its first two columns.
  const std::vector<float> three = FloatValues(model_->RelativePositions(3, mx::float32));
  EXPECT_FLOAT_EQ(three[1 * d + 0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(three[1 * d + 1], std::cos(1.0f));
  // The table takes the dtype it is asked for.
  EXPECT_EQ(model_->RelativePositions(3, mx::bfloat16).dtype(), mx::bfloat16);
}

TEST_F(NemotronPieces, SubsampleKeepsOneFrameAheadOfEachEight) {
  const int features = model_->config().features;
  // The counts are one frame more than whole groups of eight mel frames: 16 gives 3, 8 gives 2 and
  // 1 gives 1.
  for (const auto& [mel, frames] : std::vector<std::pair<int, int>>{{16, 3}, {8, 2}, {1, 1}}) {
    SCOPED_TRACE(mel);
    const mx::array out = model_->Subsample(mx::zeros({1, mel, features}));
    EXPECT_EQ(out.shape(), (mx::Shape{1, frames, model_->config().d_model}));
  }
}

TEST_F(NemotronPieces, AttentionHistoryGrowsToTheLeftContextThenSlides) {
  const int d = model_->config().d_model;
  LayerCache cache;
  // Each step adds 14 frames. The cache grows by 14 until it reaches the left context of 70 at
  // step 4, and at step 5 it stays at 70.
  const std::vector<int> expected = {14, 28, 42, 56, 70, 70};
  for (std::size_t step = 0; step < expected.size(); ++step) {
    SCOPED_TRACE(step);
    // Read before the call, so the position table spans the 14 new frames plus the frames cached
    // by earlier steps.
    const int history = cache.attention ? cache.attention->shape(1) : 0;
    const mx::array x = test_support::RandomArray({1, 14, d}, 100 + step, 1.0f);
    const mx::array out =
        model_->StreamLayer(x, 0, model_->RelativePositions(14 + history, x.dtype()), cache);
    mx::eval(out);
    EXPECT_EQ(out.shape(), x.shape());
    ASSERT_TRUE(cache.attention && cache.convolution);
    EXPECT_EQ(cache.attention->shape(1), expected[step]);
    // The convolution cache holds the last conv_kernel_size - 1 frames from the first step on.
    EXPECT_EQ(cache.convolution->shape(), (mx::Shape{1, model_->config().conv_kernel_size - 1, d}));
  }
}

TEST_F(NemotronPieces, PredictAndJointShapes) {
  const NemotronConfig& c = model_->config();
  const int v = static_cast<int>(c.vocabulary.size());
  // No token and no state starts the prediction network fresh. The state has one hidden and one
  // cell entry per layer, two with the fixture.
  const auto [first, state] = model_->Predict(std::nullopt, std::nullopt);
  EXPECT_EQ(first.shape(), (mx::Shape{1, 1, 8}));
  ASSERT_EQ(state.hidden.size(), 2u);
  ASSERT_EQ(state.cell.size(), 2u);
  for (const auto& a : state.hidden) EXPECT_EQ(a.shape(), (mx::Shape{1, 8}));
  // Feeds token 2 with the returned state; the next state keeps the same layer count.
  const auto [second, next] = model_->Predict(2, state);
  EXPECT_EQ(second.shape(), (mx::Shape{1, 1, 8}));
  EXPECT_EQ(next.cell.size(), 2u);

  const mx::array frame = test_support::RandomArray({1, 1, c.d_model}, 5, 1.0f);
  // Logits are laid out frames by predictions by v + 1: one frame with one prediction here, and
  // three frames against the two predictions below.
  EXPECT_EQ(model_->JointLogits(frame, first).shape(), (mx::Shape{1, 1, 1, v + 1}));
  const mx::array frames = test_support::RandomArray({1, 3, c.d_model}, 6, 1.0f);
  EXPECT_EQ(model_->JointLogits(frames, mx::concatenate({first, second}, 1)).shape(),
            (mx::Shape{1, 3, 2, v + 1}));
}

TEST(NemotronPrompt, IndexFallsBackToTheDefaultLanguageThenZero) {
  struct Case {
    const char* default_language;
    std::optional<std::string> language;
    int expected;
  };
  // A known language gives its own index. An unknown or absent one gives the default language's
  // index, and 0 when the default is unknown too: "de" default with "fr" gives 1.
  const std::vector<Case> cases = {
      {"en", "de", 1}, {"en", "fr", 0}, {"en", std::nullopt, 0}, {"de", "fr", 1},
      {"xx", "fr", 0}, {"xx", "de", 1}, {"xx", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.default_language) + " " + c.language.value_or("none"));
    NemotronFixture fixture;
    fixture.prompts = {{"en", 0}, {"de", 1}};
    fixture.default_language = c.default_language;
    test_support::TempDir dir;
    test_support::WriteNemotronDir(dir.path(), fixture);
    EXPECT_EQ(NemotronModel(dir.path()).PromptIndex(c.language), c.expected);
  }
}

// The prompt network is set to pass the one-hot columns through, so the rows it appended show.
TEST(NemotronPrompt, AppendsTheOneHotRowToEveryFrame) {
  NemotronFixture fixture;
  fixture.num_prompts = 4;
  fixture.prompt_hidden = 4;
  const int d = fixture.d_model;
  test_support::Tensors tensors = test_support::NemotronTensors(fixture);
  std::vector<float> first(4 * (d + 4), 0.0f);
  std::vector<float> second(d * 4, 0.0f);
  // The first layer sends input column d+u, the one-hot part after the d encoder columns, to
  // hidden unit u; the second sends hidden u to output u. The encoder columns get zero weight, so
  // the random input does not show.
  for (int u = 0; u < 4; ++u) {
    first[u * (d + 4) + d + u] = 1.0f;
    second[u * 4 + u] = 1.0f;
  }
  tensors.insert_or_assign("prompt_kernel.0.weight", mx::array(first.data(), {4, d + 4}));
  tensors.insert_or_assign("prompt_kernel.0.bias", mx::zeros({4}));
  tensors.insert_or_assign("prompt_kernel.2.weight", mx::array(second.data(), {d, 4}));
  tensors.insert_or_assign("prompt_kernel.2.bias", mx::zeros({d}));
  test_support::TempDir dir;
  test_support::WriteNemotronDir(dir.path(), test_support::NemotronConfigJson(fixture), tensors);
  const NemotronModel model(dir.path());
  const mx::array encoded = test_support::RandomArray({1, 3, d}, 9, 1.0f);
  // Prompt 2 should make column 2 the only nonzero output in every frame.
  const std::vector<float> out = FloatValues(model.ApplyPrompt(encoded, 2));
  ASSERT_EQ(out.size(), static_cast<std::size_t>(3 * d));
  for (int t = 0; t < 3; ++t) {
    for (int u = 0; u < d; ++u) EXPECT_EQ(out[t * d + u], u == 2 ? 1.0f : 0.0f) << t << " " << u;
  }
}

}  // namespace
}  // namespace nemotron
