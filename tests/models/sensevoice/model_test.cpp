/*
 * Tests the SenseVoice model's forward path on tiny checkpoints that each test writes to a
 * temporary directory from a SenseVoiceFixture, sometimes after editing tensors. The editing
 * zeroes the attention output, duplicates an embedding row, drops tp_norm or quantizes layers.
 * Every run goes samples to Features to LogProbabilities, and the output holds four query rows
 * ahead of one row per feature frame. Results are checked for shape, dtype and row normalisation.
 * They are also checked against a float64 Python reference and against equivalent checkpoints
 * stored another way.
 */
#include "models/sensevoice/model.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/sensevoice_dir.h"
#include "tests/support/temp_dir.h"

namespace sensevoice {
namespace {

namespace mx = mlx::core;
using test_support::MaxAbsDifference;
using test_support::SenseVoiceFixture;

// Gives the same pseudo-random samples for a given seed on every run, so comparisons between two
// models or two calls see identical input.
std::vector<float> Noise(int samples, std::uint64_t seed) {
  return test_support::FloatValues(test_support::RandomArray({samples}, seed, 0.2f));
}

// Every row of log-probabilities sums to one as probabilities.
void ExpectNormalisedRows(const mx::array& log_probs) {
  // The logsumexp of a row of log-probabilities is the log of its probability sum, so a row that
  // sums to one gives zero here.
  const std::vector<float> sums =
      test_support::FloatValues(mx::logsumexp(log_probs, /*axis=*/1, /*keepdims=*/false));
  for (float sum : sums) EXPECT_NEAR(sum, 0.0f, 1e-5f);
}

// Even with no audio frame, the output keeps its four query rows, each as wide as the vocabulary.
TEST(SenseVoiceModel, ZeroFramesStillRunTheFourQueries) {
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), SenseVoiceFixture{});
  const SenseVoiceModel model(dir.path());
  // 100 samples are too few for one frame, so Features returns an empty matrix that still has its
  // 24 feature columns.
  const mx::array features = model.Features(std::vector<float>(100, 0.1f));
  ASSERT_EQ(features.shape(), (mx::Shape{0, 24}));
  const mx::array log_probs = model.LogProbabilities(features, /*language_query=*/0,
                                                     /*use_itn=*/false);
  EXPECT_EQ(log_probs.shape(), (mx::Shape{4, 32}));
  EXPECT_EQ(log_probs.dtype(), mx::float32);
  ExpectNormalisedRows(log_probs);
}

// With the attention output zeroed, a layer's frame t depends only on the frames of its memory
// window t - left ... t + right: changing frame j moves exactly the frames j - right ... j + left.
TEST(SenseVoiceModel, SanmShiftMovesTheMemoryWindowTowardsThePast) {
  // left and right are how many frames before and after t the memory window reaches for the given
  // kernel size and shift.
  struct Case {
    int kernel_size;
    int sanm_shift;
    int left;
    int right;
  };
  for (const Case& c :
       {Case{5, 0, 2, 2}, Case{5, 1, 3, 1}, Case{5, 2, 4, 0}, Case{4, 0, 1, 2}, Case{1, 0, 0, 0}}) {
    // The trace number packs both values, for example 51 for kernel 5 with shift 1.
    SCOPED_TRACE(c.kernel_size * 10 + c.sanm_shift);
    SenseVoiceFixture fixture;
    fixture.kernel_size = c.kernel_size;
    fixture.sanm_shift = c.sanm_shift;
    test_support::Tensors tensors = test_support::SenseVoiceTensors(fixture);
    const std::string out = "encoder.encoders.0.self_attn.linear_out";
    // With linear_out zeroed, self-attention adds nothing, so only the memory block can carry
    // information between frames; 16 is the fixture's model width.
    tensors.insert_or_assign(out + ".weight", mx::zeros({16, 16}));
    tensors.insert_or_assign(out + ".bias", mx::zeros({16}));
    test_support::TempDir dir;
    test_support::WriteSenseVoiceDir(dir.path(), fixture, tensors);
    const SenseVoiceModel model(dir.path());

    constexpr int kFrames = 12;
    constexpr int kChanged = 6;
    const mx::array x = test_support::RandomArray({1, kFrames, 16}, 21, 1.0f);
    // The change differs across channels: a change shared by all would be taken out by the
    // layer normalization in front of the memory block, leaving only rounding to tell.
    const mx::array bump = mx::multiply(
        mx::reshape(mx::astype(mx::equal(mx::arange(kFrames), mx::array(kChanged)), mx::float32),
                    {1, kFrames, 1}),
        test_support::RandomArray({1, 1, 16}, 22, 1.0f));
    const std::vector<float> before =
        test_support::FloatValues(model.EncoderLayer(x, "encoder.encoders.0", false));
    const std::vector<float> after = test_support::FloatValues(
        model.EncoderLayer(mx::add(x, bump), "encoder.encoders.0", false));
    std::set<int> moved;
    for (int t = 0; t < kFrames; ++t) {
      for (int i = 0; i < 16; ++i) {
        // Exact comparison is intended: frames outside the window never read frame 6, so their
        // outputs are bit-identical, and any change at all marks a frame as moved.
        if (before[t * 16 + i] != after[t * 16 + i]) moved.insert(t);
      }
    }
    std::set<int> expected;
    // For kernel 5 and shift 1 (left 3, right 1), frames 5 through 9 are expected to move; for
    // kernel 1, only frame 6.
    for (int t = kChanged - c.right; t <= kChanged + c.left; ++t) expected.insert(t);
    EXPECT_EQ(moved, expected);
  }
}

// The use_itn flag picks which embedding row feeds one query, so the flag changes the output
// unless the two rows are equal.
TEST(SenseVoiceModel, TextNormalisationQueryIsEmbeddingRow14Or15) {
  SenseVoiceFixture fixture;
  test_support::Tensors tensors = test_support::SenseVoiceTensors(fixture);
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path() / "distinct", fixture, tensors);
  // Row 15 made equal to row 14: the two choices give the same input.
  const mx::array embed = tensors.at("embed.weight");
  // Rows 0 to 14 followed by a second copy of row 14, so the result holds 16 rows with row 15
  // replaced.
  const mx::array same = mx::concatenate(
      {mx::slice(embed, {0, 0}, {15, 24}), mx::slice(embed, {14, 0}, {15, 24})}, /*axis=*/0);
  // Forces the lazy concatenation to be computed before the array goes into the tensor map and is
  // written.
  mx::eval(same);
  tensors.insert_or_assign("embed.weight", same);
  test_support::WriteSenseVoiceDir(dir.path() / "same", fixture, tensors);

  const std::vector<float> samples = Noise(6000, 4);
  // Each directory name is paired with whether the two flag settings should give different
  // log-probabilities.
  for (const auto& [name, differ] : {std::pair{"distinct", true}, std::pair{"same", false}}) {
    SCOPED_TRACE(name);
    const SenseVoiceModel model(dir.path() / name);
    const mx::array features = model.Features(samples);
    const float difference =
        MaxAbsDifference(model.LogProbabilities(features, 0, /*use_itn=*/true),
                         model.LogProbabilities(features, 0, /*use_itn=*/false));
    if (differ) {
      EXPECT_GT(difference, 1e-3f);
    } else {
      // Identical inputs through the same computation give bit-identical rows, so exact zero is
      // required, not a tolerance.
      EXPECT_EQ(difference, 0.0f);
    }
  }
}

// Even with zero tp layers, the forward pass still reads encoder.tp_norm.weight.
TEST(SenseVoiceModel, TpNormRunsWithoutTpLayers) {
  SenseVoiceFixture fixture;
  fixture.num_blocks = 1;
  fixture.tp_blocks = 0;
  test_support::Tensors tensors = test_support::SenseVoiceTensors(fixture);
  tensors.erase("encoder.tp_norm.weight");
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), fixture, tensors);
  // Construction succeeds without the tensor; the error is expected only once LogProbabilities
  // runs, which is why the constructor sits outside the try.
  const SenseVoiceModel model(dir.path());
  try {
    model.LogProbabilities(model.Features(Noise(2000, 5)), 0, false);
    ADD_FAILURE() << "ran without encoder.tp_norm";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "checkpoint is missing encoder.tp_norm.weight");
  }
}

// LogProbabilities and single layers against the float64 reference on tiny random models.
TEST(SenseVoiceModel, MatchesTheReferenceForwardPass) {
  // Each variant pairs a fixture with the language query id and ITN flag passed both to the model
  // and to the reference script.
  struct Variant {
    std::string name;
    SenseVoiceFixture fixture;
    int language_query;
    bool use_itn;
  };
  std::vector<Variant> variants;
  variants.push_back({"three blocks and a tp layer, kernel 5", SenseVoiceFixture{}, 0, false});
  {
    SenseVoiceFixture f;
    f.sanm_shift = 1;
    f.cmvn = true;
    f.seed = 12;
    variants.push_back({"sanm_shift 1, CMVN, English, ITN", f, 3, true});
  }
  {
    SenseVoiceFixture f;
    f.lfr_m = 2;  // 16 values: the model width
    f.num_blocks = 2;
    f.tp_blocks = 2;
    f.cmvn = true;
    f.seed = 13;
    // With lfr_m 2, the first layer's input width equals the model width, which changes the flag
    // passed to EncoderLayer below.
    variants.push_back({"equal widths, two tp layers", f, 13, false});
  }
  {
    SenseVoiceFixture f;
    f.num_blocks = 1;
    f.tp_blocks = 0;
    f.attention_heads = 4;
    f.seed = 14;
    variants.push_back({"one block, no tp layers, four heads", f, 12, true});
  }
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    test_support::TempDir dir;
    const auto model_dir = dir.path() / "model";
    const auto inputs = dir.path() / "inputs";
    const auto out = dir.path() / "out";
    std::filesystem::create_directories(inputs);
    std::filesystem::create_directories(out);
    test_support::WriteSenseVoiceDir(model_dir, v.fixture);
    const SenseVoiceModel model(model_dir);

    const std::vector<float> samples = Noise(12000, 6);
    // Separate random inputs for the first layer (input width, 7 frames) and for a later layer
    // (model width, 9 frames).
    const mx::array layer0_x = test_support::RandomArray({1, 7, model.input_size}, 7, 1.0f);
    const mx::array layer_x = test_support::RandomArray({1, 9, model.output_size}, 8, 1.0f);
    // The reference starts from the same filter-bank output, so the features and every later stage
    // are compared on equal input.
    mx::save((inputs / "fbank.npy").string(), model.Fbank(samples));
    mx::save((inputs / "layer0_x.npy").string(), layer0_x);
    mx::save((inputs / "layer_x.npy").string(), layer_x);
    // The script reads the model and input directories and writes features.npy, log_probs.npy,
    // layer0.npy and layer.npy into the output directory, which are loaded below.
    test_support::RunPython("tests/models/sensevoice/model_reference.py",
                            {model_dir.string(), inputs.string(), out.string(),
                             std::to_string(v.language_query), v.use_itn ? "1" : "0"});

    const mx::array features = model.Features(samples);
    const mx::array log_probs = model.LogProbabilities(features, v.language_query, v.use_itn);
    // Four query rows plus one row per feature frame, each as wide as the vocabulary.
    EXPECT_EQ(log_probs.shape(), (mx::Shape{features.shape(0) + 4, v.fixture.vocab_size}));
    EXPECT_EQ(log_probs.dtype(), mx::float32);
    auto expected = [&](const char* name) { return mx::load((out / name).string()); };
    EXPECT_LE(MaxAbsDifference(features, expected("features.npy")), 1e-5f);
    EXPECT_LE(MaxAbsDifference(log_probs, expected("log_probs.npy")), 1e-4f);
    // The first layer's flag follows whether its input and output widths match, while later layers
    // always get true.
    const bool equal_widths = model.input_size == model.output_size;
    EXPECT_LE(MaxAbsDifference(model.EncoderLayer(layer0_x, "encoder.encoders0.0", equal_widths),
                               expected("layer0.npy")),
              1e-4f);
    // encoder.encoders.0 exists only when there is more than one block, since the first block is
    // encoders0.0.
    if (model.num_blocks > 1) {
      EXPECT_LE(MaxAbsDifference(model.EncoderLayer(layer_x, "encoder.encoders.0", true),
                                 expected("layer.npy")),
                1e-4f);
    }
  }
}

// Quantized layers run packed; the same model with the dequantized weights stored as float32
// gives the same log-probabilities. The memory kernels stay plain tensors.
TEST(SenseVoiceModel, QuantizedCheckpointLoadsAndRuns) {
  SenseVoiceFixture fixture;
  fixture.n_mels = 16;
  fixture.lfr_m = 2;  // 32 values, a whole quantization group
  fixture.output_size = 32;
  fixture.linear_units = 64;
  fixture.attention_heads = 4;
  test_support::Tensors tensors = test_support::SenseVoiceTensors(fixture);
  // The embedding, the CTC output and the four linear maps of every layer are quantized, while the
  // memory kernels are left out.
  std::vector<std::string> stems = {"embed", "ctc.ctc_lo"};
  std::vector<std::string> layers = {"encoder.encoders0.0", "encoder.encoders.0",
                                     "encoder.encoders.1", "encoder.tp_encoders.0"};
  for (const auto& layer : layers) {
    for (const char* linear : {".self_attn.linear_q_k_v", ".self_attn.linear_out",
                               ".feed_forward.w_1", ".feed_forward.w_2"}) {
      stems.push_back(layer + linear);
    }
  }
  // QuantizeStems replaces each stem's weight in the map with packed values plus .scales and
  // .biases, and returns the quantization entry for config.json.
  const nlohmann::json quantization =
      test_support::QuantizeStems(tensors, stems, /*group_size=*/32, /*bits=*/4);
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path() / "packed", fixture, tensors);
  nlohmann::json config = test_support::SenseVoiceConfigJson(fixture);
  config["quantization"] = quantization;
  test_support::WriteJson(dir.path() / "packed" / "config.json", config);

  test_support::Tensors unpacked = tensors;
  for (const auto& stem : stems) {
    // Group size 32 and 4 bits must match the quantization above, or the plain copy would hold
    // different weights.
    const mx::array weight =
        mx::dequantize(tensors.at(stem + ".weight"), tensors.at(stem + ".scales"),
                       tensors.at(stem + ".biases"), 32, 4);
    mx::eval(weight);
    unpacked.insert_or_assign(stem + ".weight", weight);
    unpacked.erase(stem + ".scales");
    unpacked.erase(stem + ".biases");
  }
  test_support::WriteSenseVoiceDir(dir.path() / "unpacked", fixture, unpacked);

  const SenseVoiceModel packed(dir.path() / "packed");
  const SenseVoiceModel plain(dir.path() / "unpacked");
  // The loaded packed embedding stays as uint32 words instead of being expanded to floats.
  EXPECT_EQ(packed.checkpoint.Weight("embed.weight").dtype(), mx::uint32);
  const std::vector<float> samples = Noise(9000, 10);
  const mx::array log_probs = packed.LogProbabilities(packed.Features(samples), 4, true);
  // 27 audio rows plus the four query rows give 31.
  EXPECT_EQ(log_probs.shape(), (mx::Shape{31, 32}));  // 54 frames, 27 stacked
  ExpectNormalisedRows(log_probs);
  EXPECT_LE(MaxAbsDifference(log_probs, plain.LogProbabilities(plain.Features(samples), 4, true)),
            1e-4f);
}

TEST(SenseVoiceModel, HalfPrecisionWeightsKeepTheirTypeAndGiveFloat32) {
  SenseVoiceFixture fixture;
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path() / "float32", fixture);
  // The same fixture is written again with float16 weights, so the two directories differ only in
  // weight precision.
  fixture.dtype = mx::float16;
  test_support::WriteSenseVoiceDir(dir.path() / "float16", fixture);
  const SenseVoiceModel full(dir.path() / "float32");
  const SenseVoiceModel half(dir.path() / "float16");
  EXPECT_EQ(half.checkpoint.Weight("encoder.encoders0.0.self_attn.linear_q_k_v.weight").dtype(),
            mx::float16);
  const std::vector<float> samples = Noise(9000, 11);
  const mx::array expected = full.LogProbabilities(full.Features(samples), 0, false);
  const mx::array actual = half.LogProbabilities(half.Features(samples), 0, false);
  EXPECT_EQ(actual.dtype(), mx::float32);
  // Half-precision rounding of the weights, nothing more.
  EXPECT_LE(MaxAbsDifference(actual, expected), 0.05f);
}

}  // namespace
}  // namespace sensevoice
