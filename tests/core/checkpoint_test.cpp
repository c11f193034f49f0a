/*
 * Checks the weight-loading layer. ReadJson and ReadRegularFile must refuse anything that is not a
 * regular file without blocking on it, and safetensors shards must merge with the later shard
 * winning. Checkpoint must validate its quantization settings, then give Linear, TiedProjection,
 * the norms and Embed results equal to hand-computed products, to MLX dequantize, and to an
 * independent NumPy unpacking. Quantized cases write a real model folder with WriteQuantizedModel
 * and load it back through LoadSafetensors and ReadJson, the same path a model directory takes.
 */
#include "core/checkpoint.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/fifo.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;
using nlohmann::json;
using test_support::FloatValues;
using test_support::MaxAbsDifference;
using test_support::RandomArray;
using test_support::TempDir;
using test_support::Tensors;

// The message of the std::runtime_error that `run` throws, or "no error".
template <typename F>
std::string RuntimeErrorOf(F run) {
  // Only std::runtime_error is caught; the JSON library's exceptions and any others propagate to
  // the test.
  try {
    run();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

// Collects the keys into an ordered set so that comparisons do not depend on the map's order.
std::set<std::string> Names(const WeightMap& weights) {
  std::set<std::string> names;
  for (const auto& [name, value] : weights) names.insert(name);
  return names;
}

mx::array Matrix(std::vector<float> values, int rows, int columns) {
  // Row-major float32 matrix.
  return mx::array(values.begin(), {rows, columns}, mx::float32);
}

// ---------------------------------------------------------------------------------------------
// ReadJson

TEST(ReadJson, ParsesIntoSortedObjects) {
  TempDir dir;
  const auto file = dir.Write("config.json", R"({"b": 1, "a": [1, 2.5, "x"], "c": {"z": null}})");
  // The dump shows the keys sorted and the values kept exactly, including the 2.5 and the null.
  EXPECT_EQ(ReadJson(file).dump(), R"({"a":[1,2.5,"x"],"b":1,"c":{"z":null}})");
}

TEST(ReadJson, RefusesUnreadableFilesAndBadSyntax) {
  TempDir dir;
  const auto missing = dir.path() / "missing.json";
  // A missing file and a directory both give "cannot read <path>". Syntax errors, including
  // comments, empty input and trailing text, surface as json::parse_error.
  EXPECT_EQ(RuntimeErrorOf([&] { ReadJson(missing); }), "cannot read " + missing.string());
  EXPECT_EQ(RuntimeErrorOf([&] { ReadJson(dir.path()); }), "cannot read " + dir.path().string());

  const std::pair<const char*, const char*> bad[] = {
      {"truncated", R"({"a": 1)"},
      {"comment", "{\"a\": 1 // one\n}"},
      {"empty", ""},
      {"trailing text", R"({"a": 1} x)"},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    const auto file = dir.Write("bad.json", text);
    EXPECT_THROW(ReadJson(file), json::parse_error);
  }
}

// Named pipes, devices and folders are refused without being waited on; a reader that did wait
// on the pipe would be released after a few seconds and then see an empty file.
TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElseAtOnce) {
  TempDir dir;
  const auto file = dir.Write("config.json", R"({"a": 1})");
  std::filesystem::create_symlink(file, dir.path() / "link.json");
  // The pipe's writer is released after three seconds; an immediate refusal shows that nothing
  // waited on it.
  const test_support::ReleasedFifo pipe(dir.path() / "pipe.json", std::chrono::seconds(3));
  std::filesystem::create_symlink(pipe.path(), dir.path() / "pipe_link.json");
  const std::pair<std::string, std::filesystem::path> refused[] = {
      {"missing", dir.path() / "missing.json"},
      {"folder", dir.path()},
      {"pipe", pipe.path()},
      {"link to a pipe", dir.path() / "pipe_link.json"},
      {"device", "/dev/null"},
  };
  // A symlink to a regular file is read through, while a symlink to a pipe is refused like the
  // pipe itself.
  EXPECT_EQ(ReadRegularFile(file), R"({"a": 1})");
  EXPECT_EQ(ReadRegularFile(dir.path() / "link.json"), R"({"a": 1})");
  for (const auto& [name, path] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadRegularFile(path), std::nullopt);
    EXPECT_EQ(RuntimeErrorOf([&] { ReadJson(path); }), "cannot read " + path.string());
  }
}

// ---------------------------------------------------------------------------------------------
// LoadSafetensors

TEST(LoadSafetensorsFile, ReadsARegularFileAndRefusesAPipeOrDevice) {
  TempDir dir;
  const auto values = RandomArray({8}, 3);
  test_support::WriteSafetensors(dir.path() / "good.safetensors", {{"a", values}});
  const auto loaded = LoadSafetensorsFile(dir.path() / "good.safetensors");
  ASSERT_EQ(Names(loaded), std::set<std::string>{"a"});
  EXPECT_EQ(MaxAbsDifference(loaded.at("a"), values), 0.0f);

  const test_support::ReleasedFifo pipe(dir.path() / "pipe.safetensors", std::chrono::seconds(3));
  for (const std::filesystem::path& path : {pipe.path(), std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    // A pipe, a device and a folder all get "<path> is not a regular file", but a missing file is
    // left to the error that MLX raises.
    EXPECT_EQ(RuntimeErrorOf([&] { LoadSafetensorsFile(path); }),
              path.string() + " is not a regular file");
  }
  // A folder is no regular file either; a missing file keeps MLX's own refusal.
  EXPECT_EQ(RuntimeErrorOf([&] { LoadSafetensorsFile(dir.path()); }),
            dir.path().string() + " is not a regular file");
  EXPECT_THROW(LoadSafetensorsFile(dir.path() / "missing.safetensors"), std::runtime_error);
}

TEST(LoadSafetensors, MergesEveryShardUnevaluated) {
  TempDir dir;
  Tensors tensors;
  for (int i = 0; i < 7; ++i) {
    tensors.emplace("layers." + std::to_string(i) + ".weight", RandomArray({3, 4}, 10 + i));
  }
  // Seven tensors spread over three shards must all come back.
  test_support::WriteShardedSafetensors(dir.path(), tensors, /*shards=*/3);

  auto loaded = LoadSafetensors(dir.path());
  ASSERT_EQ(Names(loaded).size(), tensors.size());
  for (const auto& [name, value] : tensors) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(loaded.count(name));
    // The loaded arrays are still lazy, not yet evaluated; array_equal then checks their values.
    EXPECT_FALSE(loaded.at(name).is_available());
    EXPECT_TRUE(mx::array_equal(loaded.at(name), value).item<bool>());
  }
}

TEST(LoadSafetensors, LaterShardWinsWhateverTheWritingOrder) {
  const auto first = RandomArray({2, 2}, 1);
  const auto second = RandomArray({2, 2}, 2);
  for (bool second_written_first : {false, true}) {
    SCOPED_TRACE(second_written_first ? "00002 written first" : "00001 written first");
    TempDir dir;
    const auto write_first = [&] {
      test_support::WriteSafetensors(dir.path() / "model-00001-of-00002.safetensors",
                                     {{"shared", first}, {"only_first", first}});
    };
    const auto write_second = [&] {
      test_support::WriteSafetensors(dir.path() / "model-00002-of-00002.safetensors",
                                     {{"shared", second}, {"only_second", second}});
    };
    if (second_written_first) {
      write_second();
      write_first();
    } else {
      write_first();
      write_second();
    }
    const auto loaded = LoadSafetensors(dir.path());
    EXPECT_EQ(Names(loaded), (std::set<std::string>{"only_first", "only_second", "shared"}));
    // "shared" takes the value from the 00002 shard whichever file was written first, so the order
    // follows the shard names rather than the order of creation.
    EXPECT_TRUE(mx::array_equal(loaded.at("shared"), second).item<bool>());
  }
}

TEST(LoadSafetensors, LoadsOnlyTheExactExtensionInTheFolderItself) {
  TempDir dir;
  const auto one = RandomArray({2}, 3);
  test_support::WriteSafetensors(dir.path() / "model.safetensors", {{"kept", one}});
  test_support::WriteSafetensors(dir.path() / "upper.SafeTensors", {{"upper_case", one}});
  test_support::WriteSafetensors(dir.path() / "model.safetensors.part", {{"further", one}});
  test_support::WriteSafetensors(dir.path() / "sub" / "inner.safetensors", {{"nested", one}});
  dir.Write("model.safetensors.index.json", R"({"weight_map": {"kept": "model.safetensors"}})");
  dir.Write("README.md", "weights");

  // Only names ending exactly in lower-case ".safetensors", directly in the folder, are loaded;
  // upper-case, extra-suffix, nested, index and other files are skipped.
  EXPECT_EQ(Names(LoadSafetensors(dir.path())), std::set<std::string>{"kept"});
}

TEST(LoadSafetensors, ReportsMissingFoldersFilesAndBrokenData) {
  TempDir dir;
  // An absent folder fails in the filesystem library; a folder with no matching file gets the
  // runtime message below.
  EXPECT_THROW(LoadSafetensors(dir.path() / "absent"), std::filesystem::filesystem_error);

  dir.Write("weights.SAFETENSORS", "x");
  dir.Write("sub/model.safetensors", "x");
  EXPECT_EQ(RuntimeErrorOf([&] { LoadSafetensors(dir.path()); }),
            "no .safetensors files in " + dir.path().string());

  // A good file with its header length spoiled, and one cut short in its data.
  test_support::WriteSafetensors(dir.path() / "good.safetensors", {{"a", RandomArray({64}, 4)}});
  auto bytes = test_support::ReadFile(dir.path() / "good.safetensors");
  // The good file is removed so that each case loads only the broken model.safetensors, which each
  // Write overwrites.
  std::filesystem::remove(dir.path() / "good.safetensors");
  auto spoiled = bytes;
  // In the safetensors format the first eight bytes are a little-endian header length, so byte 7
  // is its highest byte, and 0x7f makes the length far larger than the file.
  spoiled[7] = '\x7f';
  const std::pair<const char*, std::string> broken[] = {
      {"header length", spoiled},
      {"cut data", bytes.substr(0, bytes.size() - 8)},
      {"no header", "abc"},
  };
  for (const auto& [name, content] : broken) {
    SCOPED_TRACE(name);
    const auto file = dir.Write("model.safetensors", content);
    EXPECT_THROW(LoadSafetensors(dir.path()), std::runtime_error);
  }
}

// ---------------------------------------------------------------------------------------------
// Checkpoint construction and quantization settings

TEST(Checkpoint, ReadsQuantizationSettings) {
  struct Case {
    const char* name;
    json config;
    int group_size;
    int bits;
    std::string mode;
  };
  // Configs with no "quantization" key, and configs that are not objects, leave group size and
  // bits at 0 and the mode at "affine".
  const Case cases[] = {
      {"no quantization", json{{"hidden_size", 8}}, 0, 0, "affine"},
      {"config is an array", json::array({1, 2}), 0, 0, "affine"},
      {"config is null", json(), 0, 0, "affine"},
      {"mode defaults to affine", json{{"quantization", {{"group_size", 64}, {"bits", 4}}}}, 64, 4,
       "affine"},
      {"mode given", json{{"quantization", {{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}}}},
       32, 8, "mxfp8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checkpoint checkpoint({{"a.weight", RandomArray({2, 2}, 5)}}, c.config);
    EXPECT_EQ(checkpoint.group_size(), c.group_size);
    EXPECT_EQ(checkpoint.bits(), c.bits);
    EXPECT_EQ(checkpoint.mode(), c.mode);
  }
}

// LoadSafetensors hands over lazy arrays, but the Checkpoint evaluates every weight when it is
// built, so each one is available.
TEST(Checkpoint, EvaluatesEveryWeightAtLoad) {
  TempDir dir;
  Tensors tensors{{"a.weight", RandomArray({4, 8}, 6)}, {"b.weight", RandomArray({8}, 7)}};
  test_support::WriteSafetensors(dir.path() / "model.safetensors", tensors);
  const Checkpoint checkpoint(LoadSafetensors(dir.path()), json::object());
  for (const auto& [name, value] : tensors) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(checkpoint.Has(name));
    EXPECT_TRUE(checkpoint.Weight(name).is_available());
    EXPECT_TRUE(mx::array_equal(checkpoint.Weight(name), value).item<bool>());
  }
  EXPECT_FALSE(checkpoint.Has("a.bias"));
}

// Missing keys raise json::out_of_range and wrongly typed values raise json::type_error, unchanged
// from the library.
TEST(Checkpoint, LetsMalformedQuantizationSettingsFailInTheJsonLibrary) {
  const WeightMap weights{{"a.weight", RandomArray({2, 2}, 8)}};
  EXPECT_THROW(Checkpoint(weights, json{{"quantization", {{"bits", 4}}}}), json::out_of_range);
  EXPECT_THROW(Checkpoint(weights, json{{"quantization", {{"group_size", 64}}}}),
               json::out_of_range);
  EXPECT_THROW(Checkpoint(weights, json{{"quantization", {{"group_size", "64"}, {"bits", 4}}}}),
               json::type_error);
  EXPECT_THROW(
      Checkpoint(weights, json{{"quantization", {{"group_size", 64}, {"bits", 4}, {"mode", 1}}}}),
      json::type_error);
}

TEST(Checkpoint, RefusesQuantizedTensorsWithoutUsableSettings) {
  Tensors tensors{{"a.weight", RandomArray({4, 64}, 9)}, {"b.weight", RandomArray({4, 64}, 10)}};
  // Both stems are quantized, and every message names a.scales, even though "b" is listed first.
  test_support::QuantizeStems(tensors, {"b", "a"}, /*group_size=*/64, /*bits=*/4);
  const std::string settings =
      " needs a positive quantization group_size and bits in config.json, got ";
  // A config that is an empty object or an array fails for the missing object, and non-positive
  // values fail with both of them quoted.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "quantized tensor a.scales needs a \"quantization\" object in config.json"},
      {json::array(), "quantized tensor a.scales needs a \"quantization\" object in config.json"},
      {json{{"quantization", {{"group_size", 0}, {"bits", 4}}}},
       "quantized tensor a.scales" + settings + "group_size 0 and bits 4"},
      {json{{"quantization", {{"group_size", 64}, {"bits", 0}}}},
       "quantized tensor a.scales" + settings + "group_size 64 and bits 0"},
      {json{{"quantization", {{"group_size", -64}, {"bits", -4}}}},
       "quantized tensor a.scales" + settings + "group_size -64 and bits -4"},
  };
  for (const auto& [config, message] : cases) {
    SCOPED_TRACE(config.dump());
    EXPECT_EQ(RuntimeErrorOf([&] { Checkpoint(WeightMap(tensors), config); }), message);
  }
  // The same settings are harmless while no tensor is quantized.
  const Checkpoint plain({{"a.weight", RandomArray({2, 2}, 11)}},
                         json{{"quantization", {{"group_size", 0}, {"bits", 0}}}});
  // Zero settings pass when no ".scales" tensor is present, and bits() then reports 0.
  EXPECT_EQ(plain.bits(), 0);
}

// ---------------------------------------------------------------------------------------------
// Plain layer operations against hand-computed values

TEST(Checkpoint, PlainLinearAndTiedProjectionMatchHandComputedProducts) {
  // Weight rows are (1,2), (3,4) and (5,6), and x rows are (1,1) and (2,-1), so x·Wᵀ = [3,7,11;
  // 0,2,4]. Adding the bias (0.5,-1,2) gives [3.5,6,13; 0.5,1,6]. The small integers make the
  // results exact.
  const auto weight = Matrix({1, 2, 3, 4, 5, 6}, 3, 2);
  const auto bias = mx::array({0.5f, -1.0f, 2.0f});
  const Checkpoint checkpoint(
      {{"with_bias.weight", weight}, {"with_bias.bias", bias}, {"no_bias.weight", weight}},
      json::object());
  const auto x = Matrix({1, 1, 2, -1}, 2, 2);
  const auto product = Matrix({3, 7, 11, 0, 2, 4}, 2, 3);
  const auto product_plus_bias = Matrix({3.5f, 6, 13, 0.5f, 1, 6}, 2, 3);

  EXPECT_EQ(MaxAbsDifference(checkpoint.Linear(x, "no_bias"), product), 0.0f);
  EXPECT_EQ(MaxAbsDifference(checkpoint.Linear(x, "with_bias"), product_plus_bias), 0.0f);
  // The tied projection never adds a bias, even when the stem has one.
  EXPECT_EQ(MaxAbsDifference(checkpoint.TiedProjection(x, "with_bias"), product), 0.0f);
  // Leading axes pass through.
  EXPECT_EQ(checkpoint.Linear(mx::reshape(x, {1, 2, 1, 2}), "with_bias").shape(),
            (mx::Shape{1, 2, 1, 3}));
}

TEST(Checkpoint, NormsMatchHandComputedValues) {
  const Checkpoint checkpoint({{"norm.weight", mx::array({1.0f, 2.0f, 0.5f, -1.0f})},
                               {"norm.bias", mx::array({0.0f, 1.0f, -1.0f, 0.25f})}},
                              json::object());
  const auto x = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4});
  // LayerNorm subtracts the mean, divides by sqrt(variance + eps), then scales and adds the bias.
  // RmsNorm divides by sqrt(mean square + eps) and scales, with no bias even though "norm.bias"
  // exists. For 1 to 4, the mean square is 30 / 4 = 7.5.
  const float eps = 1e-5f;
  // Mean 2.5, variance 1.25; mean square 7.5.
  std::vector<float> layer, rms;
  const float weight[] = {1.0f, 2.0f, 0.5f, -1.0f};
  const float bias[] = {0.0f, 1.0f, -1.0f, 0.25f};
  for (int i = 0; i < 4; ++i) {
    layer.push_back((i + 1 - 2.5f) / std::sqrt(1.25f + eps) * weight[i] + bias[i]);
    rms.push_back((i + 1) / std::sqrt(7.5f + eps) * weight[i]);
  }
  EXPECT_LT(MaxAbsDifference(checkpoint.LayerNorm(x, "norm", eps), Matrix(layer, 1, 4)), 1e-5f);
  EXPECT_LT(MaxAbsDifference(checkpoint.RmsNorm(x, "norm", eps), Matrix(rms, 1, 4)), 1e-5f);
}

TEST(Checkpoint, EmbedGathersRowsForAnyIdShape) {
  const auto table = RandomArray({12, 1024}, 12, /*scale=*/1.0f);
  const Checkpoint checkpoint({{"embed.weight", table}}, json::object());
  // Ids of shape [1, 5] give rows of shape [1, 5, 1024], and the repeated id 5 yields the same row
  // twice.
  const auto ids = mx::array({1, 5, 0, 11, 5}, {1, 5});
  const auto rows = checkpoint.Embed(ids, "embed");
  ASSERT_EQ(rows.shape(), (mx::Shape{1, 5, 1024}));
  const int expected_ids[] = {1, 5, 0, 11, 5};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto row = mx::slice(rows, {0, i, 0}, {1, i + 1, 1024});
    const auto expected = mx::slice(table, {expected_ids[i], 0}, {expected_ids[i] + 1, 1024});
    EXPECT_TRUE(mx::array_equal(mx::reshape(row, {1, 1024}), expected).item<bool>());
  }
}

TEST(Checkpoint, NamesTheFirstMissingTensor) {
  const Checkpoint checkpoint({{"half_norm.weight", mx::ones({4})}}, json::object());
  const auto x = mx::ones({1, 4});
  const auto ids = mx::array({0});
  // Each call fails naming the first tensor it lacks. half_norm has a weight, so its missing bias
  // is the one reported, and TiedProjection reads the ".weight" of the stem it is given.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { checkpoint.Weight("absent.weight"); }, "absent.weight"},
      {[&] { checkpoint.Linear(x, "proj"); }, "proj.weight"},
      {[&] { checkpoint.LayerNorm(x, "norm", 1e-5f); }, "norm.weight"},
      {[&] { checkpoint.LayerNorm(x, "half_norm", 1e-5f); }, "half_norm.bias"},
      {[&] { checkpoint.RmsNorm(x, "norm", 1e-5f); }, "norm.weight"},
      {[&] { checkpoint.Embed(ids, "embed"); }, "embed.weight"},
      {[&] { checkpoint.TiedProjection(x, "embed"); }, "embed.weight"},
  };
  for (const auto& [run, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RuntimeErrorOf(run), "checkpoint is missing " + name);
  }
}

// ---------------------------------------------------------------------------------------------
// Quantized layers, read back from a written model directory

struct QuantizedModel {
  // Owns the folder holding the written files, the unquantized tensors for comparison, and the
  // Checkpoint loaded back from disk.
  TempDir dir;
  Tensors original;
  std::unique_ptr<Checkpoint> checkpoint;
};

// Writes the quantized layers "layer" [out, in] (with a plain ".bias"), "bare" [out, in] and
// "embed" [10, in] with their config.json, and loads them back.
std::unique_ptr<QuantizedModel> WriteQuantizedModel(int out, int in, int group_size, int bits,
                                                    mx::Dtype dtype,
                                                    const std::string& mode = "affine") {
  // The model is returned through a unique_ptr, so the TempDir and its files are neither copied
  // nor moved. Each of the four tensors has its own seed.
  auto model = std::make_unique<QuantizedModel>();
  model->original = {{"layer.weight", RandomArray({out, in}, 20, 1.0f, dtype)},
                     {"layer.bias", RandomArray({out}, 21, 1.0f, dtype)},
                     {"bare.weight", RandomArray({out, in}, 22, 1.0f, dtype)},
                     {"embed.weight", RandomArray({10, in}, 23, 1.0f, dtype)}};
  Tensors tensors = model->original;
  // QuantizeStems replaces the stems' tensors in the copy with their quantized parts and returns
  // the settings, which are written into config.json under "quantization".
  const auto settings =
      test_support::QuantizeStems(tensors, {"layer", "bare", "embed"}, group_size, bits, mode);
  test_support::WriteSafetensors(model->dir.path() / "model.safetensors", tensors);
  test_support::WriteJson(model->dir.path() / "config.json", {{"quantization", settings}});
  model->checkpoint = std::make_unique<Checkpoint>(LoadSafetensors(model->dir.path()),
                                                   ReadJson(model->dir.path() / "config.json"));
  return model;
}

// The whole dequantized weight of a stem, with the offsets when held.
mx::array Dequantized(const Checkpoint& checkpoint, const std::string& stem) {
  // Offsets are passed only when the stem has ".biases"; the microscaling mode stores none.
  std::optional<mx::array> biases;
  if (checkpoint.Has(stem + ".biases")) biases = checkpoint.Weight(stem + ".biases");
  return mx::dequantize(checkpoint.Weight(stem + ".weight"), checkpoint.Weight(stem + ".scales"),
                        biases, checkpoint.group_size(), checkpoint.bits(), checkpoint.mode());
}

TEST(Checkpoint, QuantizedLayersEqualProductsWithTheDequantizedWeight) {
  // The affine mode stores per-group offsets; the microscaling mode has none, so its layers
  // multiply without offsets.
  struct Case {
    const char* mode;
    int group_size;
    int bits;
    bool has_offsets;
  };
  for (const Case& c : {Case{"affine", 64, 4, true}, Case{"mxfp4", 32, 4, false}}) {
    SCOPED_TRACE(c.mode);
    const auto model = WriteQuantizedModel(48, 128, c.group_size, c.bits, mx::float32, c.mode);
    const auto& checkpoint = *model->checkpoint;
    EXPECT_EQ(checkpoint.mode(), c.mode);
    EXPECT_EQ(checkpoint.Has("layer.biases"), c.has_offsets);
    const auto layer = Dequantized(checkpoint, "layer");
    const auto bare = Dequantized(checkpoint, "bare");
    const auto bias = checkpoint.Weight("layer.bias");
    // One row and three keep the packed product; six and forty unpack the weight first.
    for (const mx::Shape& shape : {mx::Shape{1, 128}, mx::Shape{1, 3, 128}, mx::Shape{2, 3, 128},
                                   mx::Shape{40, 128}}) {
      // The trace shows the number of rows, the product of all but the last axis; for example, {2,
      // 3, 128} shows 6.
      SCOPED_TRACE(std::accumulate(shape.begin(), shape.end() - 1, 1, std::multiplies<>()));
      const auto x = RandomArray(shape, 30, 1.0f);
      EXPECT_LT(MaxAbsDifference(checkpoint.Linear(x, "bare"), mx::matmul(x, mx::transpose(bare))),
                1e-4f);
      // The plain bias is added after the quantized product.
      EXPECT_LT(MaxAbsDifference(checkpoint.Linear(x, "layer"),
                                 mx::add(mx::matmul(x, mx::transpose(layer)), bias)),
                1e-4f);
      // The tied projection ignores it.
      EXPECT_LT(MaxAbsDifference(checkpoint.TiedProjection(x, "layer"),
                                 mx::matmul(x, mx::transpose(layer))),
                1e-4f);
    }

    const auto ids = mx::array({1, 5, 9, 0, 5}, {1, 5});
    const auto rows = checkpoint.Embed(ids, "embed");
    EXPECT_EQ(rows.shape(), (mx::Shape{1, 5, 128}));
    // Embedding from the quantized table must equal gathering rows of the dequantized table
    // exactly.
    EXPECT_EQ(MaxAbsDifference(rows, mx::take(Dequantized(checkpoint, "embed"), ids, 0)), 0.0f);
  }
}

TEST(Checkpoint, QuantizedWidthOfARealModelEmbedsAndProjects) {
  // A width of 1024 with bfloat16 weights: the gathered rows keep the bfloat16 dtype.
  const auto model = WriteQuantizedModel(16, 1024, 64, 4, mx::bfloat16);
  const auto& checkpoint = *model->checkpoint;
  const auto rows = checkpoint.Embed(mx::array({1, 5}, {1, 2}), "embed");
  EXPECT_EQ(rows.shape(), (mx::Shape{1, 2, 1024}));
  EXPECT_EQ(rows.dtype(), mx::bfloat16);
  EXPECT_EQ(checkpoint.Linear(mx::ones({1, 1024}, mx::bfloat16), "layer").shape(),
            (mx::Shape{1, 16}));
}

TEST(AffineLayout, NumpyUnpackingAgreesWithDequantize) {
  struct Case {
    const char* name;
    int group_size;
    int bits;
    mx::Dtype dtype;
    // The tolerances are looser for the half-precision dtypes, whose rounding is coarser.
    float tolerance;  // relative to the largest magnitude of the weight
  };
  const Case cases[] = {
      {"4-bit group 64 float32", 64, 4, mx::float32, 1e-6f},
      {"8-bit group 32 float32", 32, 8, mx::float32, 1e-6f},
      {"2-bit group 128 float32", 128, 2, mx::float32, 1e-6f},
      {"3-bit group 64 float32", 64, 3, mx::float32, 1e-6f},
      {"6-bit group 64 float32", 64, 6, mx::float32, 1e-6f},
      {"4-bit group 64 bfloat16", 64, 4, mx::bfloat16, 1e-2f},
      {"4-bit group 32 float16", 32, 4, mx::float16, 2e-3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = WriteQuantizedModel(8, 256, c.group_size, c.bits, c.dtype);
    const auto& checkpoint = *model->checkpoint;
    const auto raw = model->dir.path() / "layer.f32";
    // The Python script unpacks the affine codes on its own and writes the [8, 256] weight as raw
    // float32.
    test_support::RunPython("tests/core/affine_dequantize.py",
                            {(model->dir.path() / "model.safetensors").string(), "layer",
                             std::to_string(c.group_size), std::to_string(c.bits), raw.string()});
    const auto bytes = test_support::ReadFile(raw);
    // 8 × 256 floats of 4 bytes each, 8192 bytes, copied in host byte order.
    ASSERT_EQ(bytes.size(), 8u * 256u * sizeof(float));
    std::vector<float> values(8 * 256);
    std::memcpy(values.data(), bytes.data(), bytes.size());
    const auto reference = mx::array(values.begin(), {8, 256}, mx::float32);

    const auto original = model->original.at("layer.weight");
    const float magnitude = mx::max(mx::abs(mx::astype(original, mx::float32))).item<float>();
    const auto dequantized = Dequantized(checkpoint, "layer");
    EXPECT_EQ(dequantized.dtype(), c.dtype);
    EXPECT_LE(MaxAbsDifference(dequantized, reference), c.tolerance * magnitude);
    // The embedding path gathers rows first and must give the same values.
    const auto all_rows = checkpoint.Embed(mx::arange(8, mx::int32), "layer");
    EXPECT_LE(MaxAbsDifference(all_rows, reference), c.tolerance * magnitude);
    // Unpacked codes reproduce the original weight to within one quantization step (scales are
    // signed, and the step is widened a little so that zero is exact).
    const float step =
        mx::max(mx::abs(mx::astype(checkpoint.Weight("layer.scales"), mx::float32))).item<float>();
    EXPECT_LE(MaxAbsDifference(reference, original), step + c.tolerance * magnitude);
  }
}

}  // namespace
}  // namespace qwen3_asr
