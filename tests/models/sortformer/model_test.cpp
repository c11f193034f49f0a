/*
 * Tests SortformerModel by loading it from a temporary directory that holds a generated
 * config.json and safetensors checkpoint. WriteDir builds each of these, and JSON-pointer patches
 * let a test change one config field without a new fixture. The checks cover the frame duration,
 * the length reduction of the pre-encoder, and a stage-by-stage comparison with a float64 Python
 * reference run as a subprocess. They also cover input scaling, half-precision weights, and the
 * exact messages for configurations, inputs and weight names the model refuses. Every test makes
 * its own TempDir, so no directory is shared between tests.
 */
#include "models/sortformer/model.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/sortformer_dir.h"
#include "tests/support/temp_dir.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;
using Json = nlohmann::json;

// Writes a fixture whose config.json is patched at JSON pointers, then loads it.
void WriteDir(const std::filesystem::path& dir, const test_support::SortformerFixture& fixture,
              const std::vector<std::pair<std::string, Json>>& patches = {}) {
  Json config = test_support::SortformerConfigJson(fixture);
  // Patches are applied after the fixture's config is built, so they override it. A non-const
  // operator[] with a JSON pointer also creates missing keys, so a patch can add a field as well
  // as replace one.
  for (const auto& [pointer, value] : patches) config[Json::json_pointer(pointer)] = value;
  test_support::WriteJson(dir / "config.json", config);
  test_support::WriteSafetensors(dir / "model.safetensors",
                                 test_support::SortformerTensors(fixture));
}

using test_support::MaxAbsDifference;

// EXPECT_EQ is exact, so the duration must be the float32 quotient, not a double quotient rounded
// afterwards. With hop 160 the default gives 1280 / 16000 = 0.08 s; hop 200 gives 1600 / 16000 =
// 0.1 s, eight hops per output frame.
TEST(SortformerModel, FrameDurationIsTheFloat32Quotient) {
  test_support::TempDir dir;
  WriteDir(dir.path() / "default", test_support::DefaultCacheSortformer());
  EXPECT_EQ(SortformerModel(dir.path() / "default").frame_duration(),
            static_cast<float>(1280) / static_cast<float>(16000));
  WriteDir(dir.path() / "hop200", test_support::DefaultCacheSortformer(),
           {{"/processor_config/hop_length", 200}});
  EXPECT_EQ(SortformerModel(dir.path() / "hop200").frame_duration(), 0.1f);
}

TEST(SortformerModel, PreEncodeHalvesTheFramesThreeTimes) {
  test_support::TempDir dir;
  const auto fixture = test_support::DefaultCacheSortformer();
  WriteDir(dir.path(), fixture);
  const SortformerModel model(dir.path());
  for (const auto& [frames, encoded] :
       std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {8, 1}, {9, 2}, {17, 3}, {100, 13}}) {
    SCOPED_TRACE(frames);
    const mx::array features = mx::zeros({1, fixture.feature_size, frames});
    const mx::array out = model.PreEncode(features);
    EXPECT_EQ(out.shape(), (mx::Shape{1, encoded, fixture.hidden_size}));
    // The shape is known without evaluation; eval also runs the graph, so the computation itself
    // must succeed for every length.
    mx::eval(out);
  }
}

// Every operation against the float64 reference on the same tiny checkpoint.
TEST(SortformerModel, MatchesTheReferenceForwardPass) {
  // The three frame counts size three independent random inputs: features for the pre-encoder,
  // hidden states for the conformer checks, and d_model states for the transformer checks.
  struct Variant {
    std::string name;
    test_support::SortformerFixture fixture;
    std::vector<std::pair<std::string, Json>> patches;
    int feature_frames;
    int conformer_frames;
    int transformer_frames;
  };
  test_support::SortformerFixture biased = test_support::DefaultCacheSortformer();
  // Several settings change at once, and the new seed gives different weights, so one variant
  // covers the other branches of attention, convolution and input scaling.
  test_support::SortformerFixture unbiased = biased;
  unbiased.attention_bias = false;
  unbiased.k_proj_bias = true;
  unbiased.num_attention_heads = 4;
  unbiased.conv_kernel_size = 9;
  unbiased.seed = 19;
  // The one-frame variant pre-encodes 5 feature frames as 5 -> 3 -> 2 -> 1, matching its one-frame
  // conformer and transformer inputs.
  const std::vector<Variant> variants = {
      {"default tiny model", biased, {}, 100, 7, 9},
      {"one frame", biased, {}, 5, 1, 1},
      {"no attention biases, key bias, four heads, kernel 9, unscaled input",
       unbiased,
       {{"/fc_encoder_config/scale_input", false}},
       40,
       6,
       5},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    test_support::TempDir dir;
    const auto model_dir = dir.path() / "model";
    const auto inputs = dir.path() / "inputs";
    const auto out = dir.path() / "out";
    std::filesystem::create_directories(inputs);
    std::filesystem::create_directories(out);
    WriteDir(model_dir, v.fixture, v.patches);
    const SortformerModel model(model_dir);

    const mx::array features =
        test_support::RandomArray({1, v.fixture.feature_size, v.feature_frames}, 3, 1.0f);
    const mx::array conformer_x =
        test_support::RandomArray({1, v.conformer_frames, v.fixture.hidden_size}, 4, 1.0f);
    const mx::array transformer_x =
        test_support::RandomArray({1, v.transformer_frames, v.fixture.d_model}, 5, 1.0f);
    // The inputs go through .npy files so the reference script reads the same float32 values; it
    // writes one .npy per check name into out, read back below.
    mx::save((inputs / "features.npy").string(), features);
    mx::save((inputs / "conformer_x.npy").string(), conformer_x);
    mx::save((inputs / "transformer_x.npy").string(), transformer_x);
    test_support::RunPython("tests/models/sortformer/model_reference.py",
                            {model_dir.string(), inputs.string(), out.string()});

    // Row r holds distance T - 1 - r, so for T = 7 there are 13 rows from 6 down to -6. Column
    // pair i holds the sin and cos of distance * 10000^(-2i / d), interleaved.
    const mx::array pos = [&] {
      // The relative encoding the single-layer checks receive, rows for the distances
      // T - 1 down to 1 - T, computed here in double precision.
      const int frames = v.conformer_frames;
      const int d = v.fixture.hidden_size;
      std::vector<float> rows;
      for (int r = 0; r < 2 * frames - 1; ++r) {
        const double distance = frames - 1 - r;
        for (int i = 0; i < d / 2; ++i) {
          const double inverse = std::exp(-(2.0 * i) * std::log(10000.0) / d);
          rows.push_back(static_cast<float>(std::sin(distance * inverse)));
          rows.push_back(static_cast<float>(std::cos(distance * inverse)));
        }
      }
      return mx::array(rows.data(), {1, 2 * frames - 1, d});
    }();
    // The features chain through pre-encoder, conformer and projection; this feeds both the
    // "encoded" and the "full" checks.
    const mx::array projected = model.Linear(model.FastConformer(model.PreEncode(features)),
                                             "sortformer_modules.encoder_proj");
    // One value per key frame, shaped [1, 1, 1, T] so it broadcasts over heads and query rows.
    const mx::array zero_mask = mx::zeros({1, 1, 1, v.transformer_frames});
    struct Check {
      const char* name;
      mx::array value;
    };
    const std::vector<Check> checks = {
        {"pre_encode", model.PreEncode(features)},
        {"attention",
         model.RelativePositionAttention(conformer_x, pos, "fc_encoder.layers.0.self_attn")},
        {"convolution", model.ConformerConvolution(conformer_x, "fc_encoder.layers.0.conv")},
        {"conformer_layer", model.ConformerLayer(conformer_x, pos, 0)},
        {"fast_conformer", model.FastConformer(conformer_x)},
        {"transformer_layer", model.TransformerLayer(transformer_x, zero_mask, 0)},
        {"speaker_probabilities", model.SpeakerProbabilities(transformer_x)},
        {"encoded", projected},
        {"full", model.SpeakerProbabilities(projected)},
    };
    for (const auto& check : checks) {
      SCOPED_TRACE(check.name);
      const mx::array expected = mx::load((out / (std::string(check.name) + ".npy")).string());
      // Every stage must return float32 even though the reference computes in float64, and must
      // agree within 1e-4 absolute.
      EXPECT_EQ(check.value.dtype(), mx::float32);
      EXPECT_LE(MaxAbsDifference(check.value, expected), 1e-4f);
    }
  }
}

TEST(SortformerModel, FastConformerScalesItsInputBySqrtHiddenSize) {
  struct Case {
    bool scale_input;
    float expected;
  };
  // 22.627417 is sqrt(512) in float32. With no layers, every output value must equal exactly that
  // scale or 1.
  for (const Case& c : {Case{true, 22.627417f}, Case{false, 1.0f}}) {
    SCOPED_TRACE(c.scale_input);
    test_support::TempDir dir;
    test_support::SortformerFixture fixture = test_support::DefaultCacheSortformer();
    fixture.hidden_size = 512;
    fixture.num_hidden_layers = 0;  // the encoder output is its scaled input
    WriteDir(dir.path(), fixture, {{"/fc_encoder_config/scale_input", c.scale_input}});
    const SortformerModel model(dir.path());
    const std::vector<float> out =
        test_support::FloatValues(model.FastConformer(mx::ones({1, 3, 512})));
    for (float value : out) ASSERT_EQ(value, c.expected);
  }
}

TEST(SortformerModel, HalfPrecisionWeightsGiveFloat32Probabilities) {
  test_support::TempDir dir;
  test_support::SortformerFixture fixture = test_support::DefaultCacheSortformer();
  WriteDir(dir.path() / "float32", fixture);
  // The same seed gives the same weights, so the float16 checkpoint differs from the float32 one
  // only by rounding.
  fixture.dtype = mx::float16;
  WriteDir(dir.path() / "float16", fixture);
  const mx::array features = test_support::RandomArray({1, fixture.feature_size, 60}, 8, 1.0f);
  auto probabilities = [&](const SortformerModel& model) {
    // The features are cast to the weight dtype, so the half model runs its pre-encoder in float16
    // yet must still return float32 probabilities.
    const mx::Dtype type = model.Weight("sortformer_modules.encoder_proj.weight").dtype();
    const mx::array encoded = model.FastConformer(model.PreEncode(mx::astype(features, type)));
    return model.SpeakerProbabilities(model.Linear(encoded, "sortformer_modules.encoder_proj"));
  };
  const SortformerModel full(dir.path() / "float32");
  const SortformerModel half(dir.path() / "float16");
  EXPECT_EQ(half.Weight("sortformer_modules.encoder_proj.weight").dtype(), mx::float16);
  const mx::array expected = probabilities(full);
  const mx::array actual = probabilities(half);
  EXPECT_EQ(actual.dtype(), mx::float32);
  // 60 feature frames pre-encode to 30 -> 15 -> 8 output frames.
  EXPECT_EQ(actual.shape(), (mx::Shape{1, 8, fixture.num_speakers}));
  // Half-precision rounding of the weights and the pre-encoder, nothing more.
  EXPECT_LE(MaxAbsDifference(actual, expected), 2e-2f);
}

TEST(SortformerModel, RefusesModelsItCannotRunSafely) {
  struct Case {
    std::string name;
    test_support::SortformerFixture fixture;
    std::vector<std::pair<std::string, Json>> patches;
    std::string message;
  };
  test_support::SortformerFixture three_outputs = test_support::DefaultCacheSortformer();
  // The speaker head is built with 3 outputs while the patch below claims 4 speakers.
  three_outputs.num_speakers = 3;
  const std::vector<Case> cases = {
      {"speaker head narrower than num_speakers",
       three_outputs,
       {{"/modules_config/num_speakers", 4}},
       "Sortformer speaker head has 3 outputs but num_speakers is 4"},
      {"candidates reaching past max_index",
       test_support::DefaultCacheSortformer(),
       {{"/modules_config/max_index", 6019}},
       "Sortformer max_index 6019 is below num_speakers * (cache frames + "
       "spkcache_sil_frames_per_spk) = 6020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    WriteDir(dir.path(), c.fixture, c.patches);
    // ADD_FAILURE keeps the loop going, whereas FAIL would return from the test and skip the
    // remaining cases.
    try {
      SortformerModel model(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  test_support::TempDir dir;
  // 6020 is exactly the bound named in the message above, so 6019 is refused and 6020 loads.
  WriteDir(dir.path(), test_support::DefaultCacheSortformer(),
           {{"/modules_config/max_index", 6020}});
  EXPECT_NO_THROW(SortformerModel{dir.path()});
}

TEST(SortformerModel, RefusesInputsLongerThanThePositionTable) {
  test_support::TempDir dir;
  test_support::SortformerFixture fixture = test_support::DefaultCacheSortformer();
  fixture.max_source_positions = 6;
  WriteDir(dir.path(), fixture);
  const SortformerModel model(dir.path());
  // Six frames fill the six-row table and are evaluated. The seven-frame call throws while the
  // graph is built, with no eval.
  mx::eval(model.SpeakerProbabilities(mx::zeros({1, 6, fixture.d_model})));
  try {
    model.SpeakerProbabilities(mx::zeros({1, 7, fixture.d_model}));
    FAIL() << "accepted 7 frames";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Sortformer input of 7 frames exceeds the 6-row position table");
  }
}

TEST(SortformerModel, WeightNamesAMissingTensor) {
  test_support::TempDir dir;
  WriteDir(dir.path(), test_support::DefaultCacheSortformer());
  const SortformerModel model(dir.path());
  try {
    // The message must carry the full tensor name that was asked for.
    model.Weight("fc_encoder.layers.9.norm_out.weight");
    FAIL() << "found";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Sortformer checkpoint is missing fc_encoder.layers.9.norm_out.weight");
  }
}

}  // namespace
}  // namespace sortformer
