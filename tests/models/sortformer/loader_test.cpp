/*
 * Checks LoadCheckpoint against checkpoints that test_support writes into temporary directories: a
 * config.json read back through LoadConfig, then one or more safetensors files. The tests cover
 * the expected tensor set and count, kept element types, the move of convolution weights to
 * channels-last order, dotted subsampling names, dropped batch-norm counters, shard override
 * order, which files are read, and the exact messages for unexpected, missing and malformed
 * tensors.
 */
#include "models/sortformer/loader.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "models/sortformer/config.h"
#include "tests/support/model_dir.h"
#include "tests/support/sortformer_dir.h"
#include "tests/support/temp_dir.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;
using test_support::SortformerFixture;
using test_support::Tensors;

// A fixture directory written from config and tensors, then loaded.
Weights Load(const test_support::TempDir& dir, const SortformerFixture& fixture,
             const Tensors& tensors) {
  // Writes config.json, which LoadConfig then parses, and one model.safetensors; the parsed
  // configuration tells LoadCheckpoint which keys to expect, as the attention_bias and k_proj_bias
  // cases below show.
  test_support::WriteJson(dir.path() / "config.json", test_support::SortformerConfigJson(fixture));
  test_support::WriteSafetensors(dir.path() / "model.safetensors", tensors);
  return LoadCheckpoint(dir.path(), LoadConfig(dir.path()));
}

// Casts to float32 first so float16 tensors compare too, then lays out and evaluates the copy
// before reading its raw buffer.
std::vector<float> Values(const mx::array& array) {
  mx::array copy = mx::contiguous(mx::astype(array, mx::float32));
  mx::eval(copy);
  return {copy.data<float>(), copy.data<float>() + copy.size()};
}

// A tensor whose element i holds i, so that a transposition can be read off its values.
mx::array Counting(const mx::Shape& shape) {
  int size = 1;
  for (int axis : shape) size *= axis;
  mx::array values = mx::reshape(mx::arange(static_cast<float>(size)), shape);
  mx::eval(values);
  return values;
}

// A sorted set, so two maps compare by their names alone, not by order or values.
std::set<std::string> Names(const Weights& weights) {
  std::set<std::string> names;
  for (const auto& [name, tensor] : weights) names.insert(name);
  return names;
}

TEST(LoadCheckpoint, LoadsTheFixtureEvaluatedUnderItsNames) {
  for (const SortformerFixture& fixture :
       {test_support::DefaultCacheSortformer(), test_support::SmallCacheSortformer()}) {
    test_support::TempDir dir;
    const Tensors tensors = test_support::SortformerTensors(fixture);
    const Weights weights = Load(dir, fixture, tensors);
    // 12 subsampling, 39 per conformer layer, 1 position table, 15 per transformer layer, 8 head.
    EXPECT_EQ(weights.size(), 12u + 39u * 2u + 1u + 15u * 2u + 8u);
    EXPECT_EQ(Names(weights), Names(tensors));
    for (const auto& [name, tensor] : weights) {
      SCOPED_TRACE(name);
      // is_available means the data is already computed, so the loader returns evaluated tensors
      // rather than lazy ones.
      EXPECT_TRUE(tensor.is_available());
      EXPECT_EQ(tensor.dtype(), mx::float32);
    }
    EXPECT_EQ(weights.at("tf_encoder.embed_positions.weight").shape(),
              (mx::Shape{fixture.max_source_positions, fixture.d_model}));
  }
}

TEST(LoadCheckpoint, ExpectsTheDefaultNetworkOf993Tensors) {
  // Eighteen layers in each encoder: 12 + 39*18 + 1 + 15*18 + 8 = 993; the tiny widths keep the
  // file small while the names run up to layer 17.
  SortformerFixture fixture;
  fixture.num_hidden_layers = 18;
  fixture.encoder_layers = 18;
  fixture.hidden_size = 4;
  fixture.intermediate_size = 4;
  fixture.d_model = 2;
  fixture.encoder_ffn_dim = 2;
  fixture.subsampling_conv_channels = 2;
  test_support::TempDir dir;
  const Weights weights = Load(dir, fixture, test_support::SortformerTensors(fixture));
  EXPECT_EQ(weights.size(), 993u);
  EXPECT_TRUE(weights.contains("fc_encoder.layers.17.norm_out.bias"));
  EXPECT_TRUE(weights.contains("tf_encoder.layers.17.final_layer_norm.bias"));
}

TEST(LoadCheckpoint, KeepsTheStoredElementType) {
  SortformerFixture fixture = test_support::SmallCacheSortformer();
  // A float16 checkpoint must load as float16, not widened.
  fixture.dtype = mx::float16;
  test_support::TempDir dir;
  for (const auto& [name, tensor] : Load(dir, fixture, test_support::SortformerTensors(fixture))) {
    EXPECT_EQ(tensor.dtype(), mx::float16) << name;
  }
}

TEST(LoadCheckpoint, MakesConvolutionWeightsChannelsLast) {
  const SortformerFixture fixture = test_support::SmallCacheSortformer();
  const int ch = fixture.subsampling_conv_channels;
  const int d = fixture.hidden_size;
  const int k = fixture.conv_kernel_size;
  Tensors tensors = test_support::SortformerTensors(fixture);
  struct Case {
    std::string name;
    mx::Shape stored;
    mx::Shape loaded;
    // Index into the stored tensor of the loaded element at a flat position.
    std::function<int(int)> source;
  };
  // source maps a flat index of the loaded tensor to the stored element it came from; every listed
  // case keeps the value order, either because nothing moves or because the moved axes have length
  // 1. Whether a tensor moves depends on name and rank: subsampling.linear.weight and a 4-D
  // pointwise_conv2 stay as stored, and so does the rank-3 feed_forward1 weight.
  const std::vector<Case> cases = {
      // [out, in, kh, kw] -> [out, kh, kw, in]; with axes of length 1 the order of the values is
      // kept and only the shape tells.
      {"fc_encoder.subsampling.layers_0.weight",
       {ch, 1, 3, 3},
       {ch, 3, 3, 1},
       [](int i) { return i; }},
      {"fc_encoder.subsampling.layers_3.weight",
       {ch, ch, 1, 1},
       {ch, 1, 1, ch},
       [](int i) { return i; }},
      // [out, in, k] -> [out, k, in]
      {"fc_encoder.layers.1.conv.pointwise_conv1.weight",
       {2 * d, d, 1},
       {2 * d, 1, d},
       [](int i) { return i; }},
      {"fc_encoder.layers.0.conv.depthwise_conv.weight",
       {d, 1, k},
       {d, k, 1},
       [](int i) { return i; }},
      // Linear weights, biases and other tensors keep their layout, whatever their rank.
      {"fc_encoder.subsampling.linear.weight", {d, 2, 2, 2}, {d, 2, 2, 2}, [](int i) { return i; }},
      {"fc_encoder.subsampling.layers_0.bias", {ch}, {ch}, [](int i) { return i; }},
      {"fc_encoder.layers.0.conv.pointwise_conv1.bias", {2 * d}, {2 * d}, [](int i) { return i; }},
      {"fc_encoder.layers.0.self_attn.bias_u", {2, d / 2}, {2, d / 2}, [](int i) { return i; }},
      {"fc_encoder.layers.0.feed_forward1.linear1.weight",
       {32, d, 1},
       {32, d, 1},
       [](int i) { return i; }},
      {"fc_encoder.layers.1.conv.pointwise_conv2.weight",
       {d, d, 1, 1},
       {d, d, 1, 1},
       [](int i) { return i; }},
  };
  // A weight with a true transposition: a 4-channel input makes [out, in, kh, kw] order differ.
  for (const auto& c : cases) tensors.insert_or_assign(c.name, Counting(c.stored));
  // Counting values replace the fixture tensors of these names, so each loaded shape comes only
  // from the stored one; here the input axis has length 2, so moving it to the back reorders
  // values.
  tensors.insert_or_assign("fc_encoder.subsampling.layers_5.weight", Counting({ch, 2, 3, 3}));
  // Layer 0's pointwise_conv2 gets a kernel of 2, so its [out, in, k] to [out, k, in] move
  // reorders values, while layer 1's 4-D one above stays as stored.
  tensors.insert_or_assign("fc_encoder.layers.0.conv.pointwise_conv2.weight", Counting({d, d, 2}));

  test_support::TempDir dir;
  const Weights weights = Load(dir, fixture, tensors);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const mx::array& loaded = weights.at(c.name);
    ASSERT_EQ(loaded.shape(), c.loaded);
    const std::vector<float> values = Values(loaded);
    for (int i = 0; i < static_cast<int>(values.size()); ++i) {
      ASSERT_EQ(values[i], static_cast<float>(c.source(i))) << i;
    }
  }
  {
    // loaded[o][h][w][i] = stored[o][i][h][w] for stored [ch, 2, 3, 3].
    const mx::array& loaded = weights.at("fc_encoder.subsampling.layers_5.weight");
    ASSERT_EQ(loaded.shape(), (mx::Shape{ch, 3, 3, 2}));
    const std::vector<float> values = Values(loaded);
    for (int o = 0; o < ch; ++o)
      for (int h = 0; h < 3; ++h)
        for (int w = 0; w < 3; ++w)
          for (int i = 0; i < 2; ++i) {
            // Example: o 0, h 0, w 1, i 1 is loaded index ((0*3+0)*3+1)*2+1 = 3 and stored index
            // ((0*2+1)*3+0)*3+1 = 10, so values[3] must be 10.
            ASSERT_EQ(values[((o * 3 + h) * 3 + w) * 2 + i], ((o * 2 + i) * 3 + h) * 3 + w);
          }
  }
  {
    // loaded[o][t][i] = stored[o][i][t] for stored [d, d, 2].
    const mx::array& loaded = weights.at("fc_encoder.layers.0.conv.pointwise_conv2.weight");
    ASSERT_EQ(loaded.shape(), (mx::Shape{d, 2, d}));
    const std::vector<float> values = Values(loaded);
    for (int o = 0; o < d; ++o)
      for (int t = 0; t < 2; ++t)
        for (int i = 0; i < d; ++i) {
          // Example: o 0, t 1, i 0 is loaded index (0*2+1)*d = d and stored index (0*d+0)*2+1 = 1,
          // so values[d] must be 1.
          ASSERT_EQ(values[(o * 2 + t) * d + i], (o * d + i) * 2 + t);
        }
  }
}

// Renames every subsampling tensor from "layers_<n>" to the dotted "layers.<n>".
Tensors Dotted(const Tensors& tensors) {
  // Only the first "subsampling.layers_" in a name changes, at the character right after
  // "subsampling.layers"; other names are copied as they are, and the prefix is not checked, so a
  // tf_encoder name would be rewritten too.
  Tensors dotted;
  for (const auto& [name, tensor] : tensors) {
    std::string renamed = name;
    const std::size_t at = renamed.find("subsampling.layers_");
    if (at != std::string::npos) renamed[at + std::string("subsampling.layers").size()] = '.';
    dotted.insert_or_assign(renamed, tensor);
  }
  return dotted;
}

TEST(LoadCheckpoint, ReadsDottedSubsamplingNames) {
  // A fully dotted checkpoint must load under the underscore names with the same shapes and
  // values, so the channels-last move applies to it as well.
  const SortformerFixture fixture = test_support::SmallCacheSortformer();
  const Tensors tensors = test_support::SortformerTensors(fixture);
  ASSERT_TRUE(Dotted(tensors).contains("fc_encoder.subsampling.layers.0.weight"));
  test_support::TempDir underscore_dir;
  test_support::TempDir dotted_dir;
  const Weights underscore = Load(underscore_dir, fixture, tensors);
  const Weights dotted = Load(dotted_dir, fixture, Dotted(tensors));
  ASSERT_EQ(Names(dotted), Names(underscore));
  for (const auto& [name, tensor] : underscore) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dotted.at(name).shape(), tensor.shape());
    EXPECT_EQ(Values(dotted.at(name)), Values(tensor));
  }
}

TEST(LoadCheckpoint, DropsBatchNormCounters) {
  // The names include a counter at the root, one inside a longer name and one in a layer beyond
  // the configured count; the load must not report any as unexpected, and the count must equal the
  // clean fixture's.
  const SortformerFixture fixture = test_support::SmallCacheSortformer();
  Tensors tensors = test_support::SortformerTensors(fixture);
  const mx::array counter = mx::array(int64_t{1234});
  for (const char* name : {"fc_encoder.layers.0.conv.norm.num_batches_tracked",
                           "fc_encoder.layers.1.conv.norm.num_batches_tracked",
                           "num_batches_tracked", "sortformer_modules.num_batches_tracked.extra",
                           "fc_encoder.layers.9.num_batches_tracked"}) {
    tensors.insert_or_assign(name, counter);
  }
  test_support::TempDir dir;
  const Weights weights = Load(dir, fixture, tensors);
  for (const auto& [name, tensor] : weights) {
    EXPECT_EQ(name.find("num_batches_tracked"), std::string::npos) << name;
  }
  EXPECT_EQ(weights.size(), Names(test_support::SortformerTensors(fixture)).size());
}

TEST(LoadCheckpoint, MergesShardsInPathOrder) {
  const SortformerFixture fixture = test_support::SmallCacheSortformer();
  const Tensors tensors = test_support::SortformerTensors(fixture);
  const std::string name = "sortformer_modules.single_hidden_to_spks.bias";
  auto first_value = [&](const Weights& weights) { return Values(weights.at(name))[0]; };

  {
    SCOPED_TRACE("three shards hold the whole checkpoint");
    test_support::TempDir dir;
    test_support::WriteJson(dir.path() / "config.json",
                            test_support::SortformerConfigJson(fixture));
    test_support::WriteShardedSafetensors(dir.path(), tensors, 3);
    const Weights weights = LoadCheckpoint(dir.path(), LoadConfig(dir.path()));
    EXPECT_EQ(Names(weights), Names(tensors));
  }
  {
    // Files are read in sorted path order and a later file overwrites a name an earlier one set:
    // model-00002 sorts after model-00001, so its 2.0 wins; renamed to a.safetensors it sorts
    // first, and the 1.0 from model-00001 wins.
    SCOPED_TRACE("the later path wins a name held twice");
    test_support::TempDir dir;
    Tensors later{{name, mx::full({fixture.num_speakers}, 2.0f)}};
    Tensors earlier = tensors;
    earlier.insert_or_assign(name, mx::full({fixture.num_speakers}, 1.0f));
    // Written in the opposite order of their names, so directory order cannot decide.
    test_support::WriteSafetensors(dir.path() / "model-00002-of-00002.safetensors", later);
    test_support::WriteSafetensors(dir.path() / "model-00001-of-00002.safetensors", earlier);
    test_support::WriteJson(dir.path() / "config.json",
                            test_support::SortformerConfigJson(fixture));
    EXPECT_EQ(first_value(LoadCheckpoint(dir.path(), LoadConfig(dir.path()))), 2.0f);
    std::filesystem::rename(dir.path() / "model-00002-of-00002.safetensors",
                            dir.path() / "a.safetensors");
    EXPECT_EQ(first_value(LoadCheckpoint(dir.path(), LoadConfig(dir.path()))), 1.0f);
  }
}

TEST(LoadCheckpoint, ReadsOnlyFilesEndingInSafetensors) {
  // The held-back tensor sits in a file the loader must skip, so loading fails naming it: the
  // suffix is matched whole and case-sensitively, a file named only ".safetensors" is skipped, and
  // files in a subdirectory are not read.
  const SortformerFixture fixture = test_support::SmallCacheSortformer();
  Tensors tensors = test_support::SortformerTensors(fixture);
  const std::string name = "sortformer_modules.hidden_to_spks.bias";
  const Tensors held_back{{name, tensors.at(name)}};
  tensors.erase(name);
  for (const char* file : {"extra.SAFETENSORS", ".safetensors", "extra.safetensors.bak",
                           "sub/extra.safetensors", "extra.Safetensors"}) {
    SCOPED_TRACE(file);
    test_support::TempDir dir;
    // The writer names every file *.safetensors; the odd name is given afterwards.
    test_support::WriteSafetensors(dir.path() / "sub" / "staged.safetensors", held_back);
    std::filesystem::rename(dir.path() / "sub" / "staged.safetensors", dir.path() / file);
    ASSERT_TRUE(std::filesystem::is_regular_file(dir.path() / file));
    try {
      Load(dir, fixture, tensors);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Sortformer checkpoint is missing " + name);
    }
  }
  // The same tensor in a properly named second file completes the checkpoint.
  test_support::TempDir dir;
  test_support::WriteSafetensors(dir.path() / "extra.safetensors", held_back);
  // Plus one for the held-back tensor, which a file named extra.safetensors supplies.
  EXPECT_EQ(Load(dir, fixture, tensors).size(), Names(tensors).size() + 1);
}

TEST(LoadCheckpoint, ReportsTheFirstUnexpectedThenTheFirstMissingKey) {
  // Unexpected keys are reported before missing ones, and among several missing keys the
  // lexicographically smallest: "fc_encoder.subsampling.linear.bias" precedes
  // "sortformer_modules.encoder_proj.weight".
  const SortformerFixture small = test_support::SmallCacheSortformer();
  SortformerFixture no_attention_bias = small;
  no_attention_bias.attention_bias = false;
  SortformerFixture with_k_bias = small;
  with_k_bias.k_proj_bias = true;
  const Tensors good = test_support::SortformerTensors(small);
  // The shape of any does not matter: each case using it fails on the key's name.
  const mx::array any = mx::zeros({2});

  struct Case {
    const char* name;
    SortformerFixture config;  // the configuration written next to the tensors
    std::function<void(Tensors&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a layer beyond the configured count", small,
       [&](Tensors& t) { t.emplace("fc_encoder.layers.2.norm_out.weight", any); },
       "unexpected Sortformer checkpoint key fc_encoder.layers.2.norm_out.weight"},
      {"a layer number with a leading zero", small,
       [&](Tensors& t) { t.emplace("tf_encoder.layers.01.fc1.bias", any); },
       "unexpected Sortformer checkpoint key tf_encoder.layers.01.fc1.bias"},
      {"a missing bias", small, [](Tensors& t) { t.erase("tf_encoder.layers.1.fc2.bias"); },
       "Sortformer checkpoint is missing tf_encoder.layers.1.fc2.bias"},
      {"two missing: the smaller name", small,
       [](Tensors& t) {
         t.erase("sortformer_modules.encoder_proj.weight");
         t.erase("fc_encoder.subsampling.linear.bias");
       },
       "Sortformer checkpoint is missing fc_encoder.subsampling.linear.bias"},
      {"unexpected before missing", small,
       [&](Tensors& t) {
         t.erase("fc_encoder.layers.0.conv.norm.running_var");
         // The small fixture has no k_proj bias, so this key is reported although running_var is
         // missing too.
         t.emplace("tf_encoder.layers.0.self_attn.k_proj.bias", any);
       },
       "unexpected Sortformer checkpoint key tf_encoder.layers.0.self_attn.k_proj.bias"},
      {"a projection bias without attention_bias", no_attention_bias,
       [&](Tensors& t) {
         for (int i = 0; i < 2; ++i) {
           for (const char* p : {"q_proj", "k_proj", "v_proj", "o_proj"}) {
             const std::string stem = "fc_encoder.layers." + std::to_string(i) + ".self_attn.";
             // Every projection bias of both fc_encoder layers is erased except layer 1's q_proj,
             // which the error must then name.
             if (i != 1 || std::string(p) != "q_proj") t.erase(stem + p + ".bias");
           }
         }
       },
       "unexpected Sortformer checkpoint key fc_encoder.layers.1.self_attn.q_proj.bias"},
      {"no key bias with k_proj_bias", with_k_bias, [](Tensors&) {},
       "Sortformer checkpoint is missing tf_encoder.layers.0.self_attn.k_proj.bias"},
      {"a dotted name beside an underscore one", small,
       [&](Tensors& t) {
         t.erase("fc_encoder.subsampling.layers_2.bias");
         // One dotted name among underscore ones is unexpected, whereas a checkpoint dotted
         // throughout loads.
         t.emplace("fc_encoder.subsampling.layers.2.bias", any);
       },
       "unexpected Sortformer checkpoint key fc_encoder.subsampling.layers.2.bias"},
      {"a dotted name of another encoder is not rewritten", small,
       [&](Tensors& t) {
         // The rewritten fc_encoder names are accepted, but the added tf_encoder subsampling name
         // has no expected form.
         t = Dotted(t);
         t.emplace("tf_encoder.subsampling.layers.0.weight", any);
       },
       "unexpected Sortformer checkpoint key tf_encoder.subsampling.layers.0.weight"},
      {"a position table shorter than max_source_positions", small,
       [](Tensors& t) {
         // The message gives max_source_positions as 128, so 127 rows are too few; 129 rows are
         // accepted below.
         t.insert_or_assign("tf_encoder.embed_positions.weight", mx::zeros({127, 8}));
       },
       "Sortformer tf_encoder.embed_positions.weight has 127 rows, fewer than "
       "max_source_positions 128"},
      {"a position table without rows", small,
       [](Tensors& t) { t.insert_or_assign("tf_encoder.embed_positions.weight", mx::zeros({8})); },
       "Sortformer tf_encoder.embed_positions.weight must have two axes"},
  };
  // Each case spoils its own copy of the good tensors and loads from its own directory; layer
  // numbers must match exactly, so "01" is not taken as layer 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tensors tensors = good;
    c.spoil(tensors);
    test_support::TempDir dir;
    try {
      Load(dir, c.config, tensors);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }

  // A longer position table is fine, and so is the k_proj bias that the configuration asks for.
  Tensors longer = good;
  longer.insert_or_assign("tf_encoder.embed_positions.weight", mx::zeros({129, 8}));
  test_support::TempDir dir;
  EXPECT_NO_THROW(Load(dir, small, longer));
  test_support::TempDir k_dir;
  // With k_proj_bias set, the fixture writes the key bias and the load succeeds.
  EXPECT_NO_THROW(Load(k_dir, with_k_bias, test_support::SortformerTensors(with_k_bias)));
}

TEST(LoadCheckpoint, NamesTheSmallestKeyWhenThereAreNoWeights) {
  test_support::TempDir dir;
  // Only use_aosc is set and no safetensors file exists: finding no files is not itself an error,
  // and the smallest expected key is reported missing.
  test_support::WriteJson(dir.path() / "config.json", {{"use_aosc", true}});
  try {
    LoadCheckpoint(dir.path(), LoadConfig(dir.path()));
    FAIL() << "loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Sortformer checkpoint is missing fc_encoder.layers.0.conv.depthwise_conv.bias");
  }
}

TEST(LoadCheckpoint, PassesFileErrorsThrough) {
  // The Config is built in code, so neither check needs config.json.
  Config config;
  config.modules.use_aosc = true;
  test_support::TempDir dir;
  // A directory that does not exist raises std::filesystem::filesystem_error unwrapped; an
  // unreadable file must throw, of a type the test leaves open.
  EXPECT_THROW(LoadCheckpoint(dir.path() / "missing", config), std::filesystem::filesystem_error);
  dir.Write("broken.safetensors", "not a safetensors file");
  EXPECT_ANY_THROW(LoadCheckpoint(dir.path(), config));
}

}  // namespace
}  // namespace sortformer
