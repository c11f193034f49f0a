/*
 * Checks how a Cohere model directory is read. LoadWeights must turn the checkpoint layout and the
 * MLX layout of the same tensors into one set: convolution weights moved to channels-last,
 * subsampling names compacted, the fused cross-attention projection split, and preprocessor,
 * position-table and batch-count entries dropped. CohereModel must refuse each spoiled directory
 * with an exact message, accept a vocabulary projection smaller than the token table, and fail on
 * a missing bias only when an operation reads it, and the tokenizer file must read back its piece
 * table.
 */
#include "models/cohere_stt/loader.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_port/sentencepiece.h"
#include "models/cohere_stt/model.h"
#include "tests/support/cohere_dir.h"
#include "tests/support/model_dir.h"
#include "tests/support/temp_dir.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;
using Json = nlohmann::json;

// Shape and dtype are compared before the values, so a cast or a reshape with equal values still
// counts as different.
bool Same(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() && mx::array_equal(a, b).item<bool>();
}

// Reads the config, loads the weights by it and evaluates each, so errors in the lazy graph show
// up inside this call.
qwen3_asr::WeightMap Load(const std::filesystem::path& dir) {
  qwen3_asr::WeightMap weights = LoadWeights(dir, LoadConfig(dir));
  for (auto& [name, value] : weights) mx::eval(value);
  return weights;
}

// The same fixture is written once in checkpoint layout and once already converted; after loading,
// the two maps must hold the same names and bit-identical tensors.
TEST(LoadWeights, BothLayoutsLoadToTheSameTensors) {
  test_support::CohereFixture checkpoint;
  test_support::CohereFixture converted = checkpoint;
  converted.checkpoint_layout = false;
  test_support::Tensors stored = test_support::CohereTensors(checkpoint);
  test_support::Tensors mlx_layout = test_support::CohereTensors(converted);
  // A three-dimensional weight outside the convolution modules is never transposed.
  const mx::array extra = test_support::RandomArray({4, 2, 1}, 5);
  // Put in both sets so the map sizes still agree and its shape can be checked as unchanged.
  stored.insert_or_assign("encoder.extra.weight", extra);
  mlx_layout.insert_or_assign("encoder.extra.weight", extra);

  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path() / "checkpoint", checkpoint, stored);
  test_support::WriteCohereDir(dir.path() / "mlx", converted, mlx_layout);
  const auto from_checkpoint = Load(dir.path() / "checkpoint");
  const auto from_mlx = Load(dir.path() / "mlx");

  ASSERT_EQ(from_checkpoint.size(), from_mlx.size());
  for (const auto& [name, value] : from_mlx) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(from_checkpoint.count(name));
    EXPECT_TRUE(Same(from_checkpoint.at(name), value));
  }
  // Expected shapes after loading: 2-D convolutions [out, kh, kw, in], 1-D ones [out, kernel, in],
  // the extra weight as stored; names lose the dot between conv and its index.
  const int ch = checkpoint.subsampling_channels;
  const int d = checkpoint.d_model;
  const std::vector<std::pair<std::string, mx::Shape>> layouts = {
      {"encoder.subsampling.conv0.weight", {ch, 3, 3, 1}},
      {"encoder.subsampling.conv2.weight", {ch, 3, 3, 1}},
      {"encoder.subsampling.conv3.weight", {ch, 1, 1, ch}},
      {"encoder.subsampling.conv6.weight", {ch, 1, 1, ch}},
      {"encoder.layers.0.conv.depthwise_conv.weight", {d, 3, 1}},
      {"encoder.layers.0.conv.pointwise_conv1.weight", {2 * d, 1, d}},
      {"encoder.layers.1.conv.pointwise_conv2.weight", {d, 1, d}},
      {"encoder.extra.weight", {4, 2, 1}},
  };
  for (const auto& [name, shape] : layouts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(from_checkpoint.at(name).shape(), shape);
  }
  // The checkpoint's [out, in, kh, kw] becomes [out, kh, kw, in].
  EXPECT_TRUE(Same(from_checkpoint.at("encoder.subsampling.conv3.weight"),
                   mx::transpose(stored.at("encoder.subsampling.conv.3.weight"), {0, 2, 3, 1})));
  // None of the dropped groups may survive, and no name keeps the dotted conv.N form of the
  // checkpoint.
  for (const auto& [name, value] : from_checkpoint) {
    SCOPED_TRACE(name);
    // rfind with start 0 only matches at the front, so these check that no name begins with the
    // prefix.
    EXPECT_NE(name.rfind("preprocessor.", 0), 0u);
    EXPECT_NE(name.rfind("decoder.embedding.position_embedding", 0), 0u);
    EXPECT_EQ(name.find("num_batches_tracked"), std::string::npos);
    EXPECT_EQ(name.find("encoder.subsampling.conv."), std::string::npos);
  }
}

// The fused [3h, h] weight splits by rows: the first h become the query projection and the
// remaining 2h the key-value projection, the bias the same way; with h = 8 that would be rows 0 to
// 7 and 8 to 23.
TEST(LoadWeights, SplitsTheFusedCrossAttentionRowByRow) {
  test_support::CohereFixture fixture;
  const test_support::Tensors stored = test_support::CohereTensors(fixture);
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path(), fixture, stored);
  const auto weights = Load(dir.path());
  const int h = fixture.hidden_size;
  for (int layer = 0; layer < fixture.num_layers; ++layer) {
    const std::string p = "decoder.core.layers." + std::to_string(layer) + ".second_sub_layer";
    SCOPED_TRACE(p);
    const mx::array& fused = stored.at(p + ".qkv_proj.weight");
    const mx::array& fused_bias = stored.at(p + ".qkv_proj.bias");
    ASSERT_EQ(fused.shape(), (mx::Shape{3 * h, h}));
    EXPECT_TRUE(Same(weights.at(p + ".query_proj.weight"), mx::slice(fused, {0, 0}, {h, h})));
    EXPECT_TRUE(
        Same(weights.at(p + ".key_value_proj.weight"), mx::slice(fused, {h, 0}, {3 * h, h})));
    EXPECT_TRUE(Same(weights.at(p + ".query_proj.bias"), mx::slice(fused_bias, {0}, {h})));
    EXPECT_TRUE(Same(weights.at(p + ".key_value_proj.bias"), mx::slice(fused_bias, {h}, {3 * h})));
    // The fused entries themselves are gone from the map after the split.
    EXPECT_FALSE(weights.count(p + ".qkv_proj.weight"));
    EXPECT_FALSE(weights.count(p + ".qkv_proj.bias"));
  }
}

// Each case spoils one part of a good directory; the model must refuse it with that message.
TEST(CohereModel, RefusesUnusableDirectories) {
  // spoil edits the config JSON and the tensors before they are written, after_write then changes
  // files on disk, and message is the exact text expected from the refusal.
  struct Case {
    std::string name;
    std::function<void(Json&, test_support::Tensors&)> spoil;
    std::function<void(const std::filesystem::path&)> after_write;
    std::string message;  // "<dir>" stands for the model directory
  };
  auto none = [](const std::filesystem::path&) {};
  auto keep = [](Json&, test_support::Tensors&) {};
  const std::vector<Case> cases = {
      {"missing fused bias",
       [](Json&, test_support::Tensors& t) {
         t.erase("decoder.core.layers.1.second_sub_layer.qkv_proj.bias");
       },
       none, "checkpoint is missing decoder.core.layers.1.second_sub_layer.qkv_proj.bias"},
      {"missing fused weight",
       [](Json&, test_support::Tensors& t) {
         t.erase("decoder.core.layers.0.second_sub_layer.qkv_proj.weight");
       },
       none, "checkpoint is missing decoder.core.layers.0.second_sub_layer.qkv_proj.weight"},
      {"quantization null", [](Json& c, test_support::Tensors&) { c["quantization"] = nullptr; },
       none, "quantized Cohere checkpoints are not served"},
      {"quantization_config",
       [](Json& c, test_support::Tensors&) {
         // A quantization_config object is refused with the same message as a quantization key,
         // and that key is refused even when null.
         c["quantization_config"] = {{"bits", 4}};
       },
       none, "quantized Cohere checkpoints are not served"},
      {"no safetensors", keep,
       [](const std::filesystem::path& dir) {
         std::filesystem::rename(dir / "model.safetensors", dir / "model.safetensors.bak");
       },
       "no Cohere weights in <dir>"},
      {"no config.json", keep,
       [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "config.json"); },
       "cannot read config.json in <dir>"},
      {"config.json is a folder", keep,
       [](const std::filesystem::path& dir) {
         std::filesystem::remove(dir / "config.json");
         std::filesystem::create_directory(dir / "config.json");
       },
       "cannot read config.json in <dir>"},
      {"no encoder heads", [](Json& c, test_support::Tensors&) { c["encoder"]["n_heads"] = 0; },
       none, "Cohere config \"n_heads\" must be positive, got 0"},
      {"negative decoder heads",
       [](Json& c, test_support::Tensors&) {
         c["transf_decoder"]["config_dict"]["num_attention_heads"] = -2;
       },
       none, "Cohere config \"num_attention_heads\" must be positive, got -2"},
      {"vocabulary projection larger than the token table",
       [](Json&, test_support::Tensors& t) {
         // 17 rows of projection exceed the 16-row token table; the next test shows that 15 rows
         // load.
         t.insert_or_assign("lm_head.weight", test_support::RandomArray({17, 8}, 3));
         t.insert_or_assign("lm_head.bias", test_support::RandomArray({17}, 4));
       },
       none, "lm_head.weight has 17 rows but decoder.embedding.token_embedding.weight has only 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::CohereFixture fixture;
    Json config = test_support::CohereConfigJson(fixture);
    test_support::Tensors tensors = test_support::CohereTensors(fixture);
    c.spoil(config, tensors);
    // The fixture is written with the spoiled tensors, then the spoiled JSON is written to
    // config.json over the fixture's own.
    test_support::WriteCohereDir(dir.path(), fixture, tensors);
    test_support::WriteJson(dir.path() / "config.json", config);
    c.after_write(dir.path());
    std::string expected = c.message;
    // Five is the length of "<dir>", so only the placeholder is replaced by the directory path.
    if (const auto at = expected.find("<dir>"); at != std::string::npos) {
      expected.replace(at, 5, dir.path().string());
    }
    // Loading without a throw is a failure; any std::runtime_error must carry exactly the expected
    // text.
    try {
      CohereModel model(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// The projection may have fewer rows than the token table: 15 against 16 loads without error.
TEST(CohereModel, SmallerVocabularyProjectionLoads) {
  test_support::CohereFixture fixture;
  test_support::Tensors tensors = test_support::CohereTensors(fixture);
  tensors.insert_or_assign("lm_head.weight", test_support::RandomArray({15, 8}, 3));
  tensors.insert_or_assign("lm_head.bias", test_support::RandomArray({15}, 4));
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path(), fixture, tensors);
  EXPECT_NO_THROW(CohereModel{dir.path()});
}

// Tensors stored under the model's own names let the test compare Weight and Linear directly with
// what was written.
TEST(CohereModel, WeightOperations) {
  test_support::CohereFixture fixture;
  fixture.some_biases = true;
  fixture.checkpoint_layout = false;  // tensors under the names the model reads
  test_support::TempDir dir;
  const test_support::Tensors stored = test_support::CohereTensors(fixture);
  test_support::WriteCohereDir(dir.path(), fixture, stored);
  const CohereModel model(dir.path());

  // The inner handler checks the message and rethrows, so EXPECT_THROW still sees the
  // std::runtime_error.
  EXPECT_THROW(
      {
        try {
          model.Weight("decoder.nothing.weight");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "checkpoint is missing decoder.nothing.weight");
          throw;
        }
      },
      std::runtime_error);
  // With some_biases, the first linear layer has a bias and the second has none.
  const mx::array x = test_support::RandomArray({3, 8}, 9, 1.0f);
  const std::string biased = "encoder.subsampling.out";
  const std::string plain = "encoder.layers.0.feed_forward1.linear1";
  ASSERT_TRUE(stored.count(biased + ".bias"));
  ASSERT_FALSE(stored.count(plain + ".bias"));
  // With no bias stored, Linear must equal x times the transposed weight alone, within 1e-6.
  const mx::array y = model.Linear(x, plain);
  EXPECT_TRUE(
      mx::allclose(y, mx::matmul(x, mx::transpose(stored.at(plain + ".weight"))), 1e-6, 1e-6)
          .item<bool>());
  // A norm, a 1-D and a 2-D convolution need their biases.
  for (const std::string& stem : {std::string("encoder.layers.0.norm_out"),
                                  std::string("encoder.layers.0.conv.depthwise_conv"),
                                  std::string("encoder.subsampling.conv3")}) {
    SCOPED_TRACE(stem);
    test_support::Tensors spoiled = stored;
    spoiled.erase(stem + ".bias");
    test_support::TempDir other;
    test_support::WriteCohereDir(other.path(), fixture, spoiled);
    // A directory missing only this bias still loads; the error comes when the operation that
    // reads the bias runs.
    const CohereModel broken(other.path());
    try {
      if (stem.find("norm") != std::string::npos) {
        broken.LayerNorm(x, stem);
      } else if (stem.find("depthwise") != std::string::npos) {
        broken.Conv1d(mx::zeros({1, 5, 8}), stem, 1, 8);
      } else {
        // The subsampling convolution is reached only through a full encode, here of 1600 zero
        // samples.
        broken.Encode(std::vector<float>(1600, 0.0f));
      }
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "checkpoint is missing " + stem + ".bias");
    }
  }
}

// The fixture's vocabulary file reads back as its piece table.
TEST(CohereFixture, TokenizerHoldsThePieces) {
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path(), test_support::CohereFixture{});
  const app_port::SentencePieceVocabulary vocabulary(dir.path() / "tokenizer.model");
  EXPECT_EQ(vocabulary.pieces(), test_support::CoherePieces());
  // A language tag, a word piece led by U+2581 and three byte pieces; the decode shows the tag
  // adding nothing, U+2581 becoming a space and each byte piece giving its one raw byte.
  const std::vector<int> ids = {test_support::CohereTokenId("<|en|>"),
                                test_support::CohereTokenId("\xE2\x96\x81hi"),
                                test_support::CohereTokenId("<0xC3>"),
                                test_support::CohereTokenId("<0xA9>"),
                                test_support::CohereTokenId("<0x21>")};
  EXPECT_EQ(vocabulary.Decode(ids, {}), " hi\xC3\xA9!");
}

}  // namespace
}  // namespace cohere_stt
