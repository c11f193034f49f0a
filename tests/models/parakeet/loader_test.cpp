/*
 * Builds small Parakeet model directories from a fixture, changes their config.json or their
 * tensors, and loads them through ParakeetModel. A Patch list edits the config by JSON pointer,
 * and an optional function edits a copy of the tensor map before both are written, so each case
 * differs from a working directory by its own change alone. The tests cover the message for each
 * refused setting, settings that load with defaults, bare non-finite literals in the config text,
 * and the weight types the load produces: bfloat16 for floating tensors, the stored codes for
 * quantized ones, and stored types through the internal constructor.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/parakeet/model.h"
#include "tests/support/model_dir.h"
#include "tests/support/parakeet_dir.h"
#include "tests/support/temp_dir.h"

namespace parakeet {
namespace {

namespace mx = mlx::core;
using Json = nlohmann::json;

// A config.json change at a JSON pointer; no value removes the key.
struct Patch {
  // A JSON pointer such as /decoding/greedy/max_symbols, whose slashes separate the keys.
  std::string pointer;
  std::optional<Json> value;
};

// Patches apply in list order, so a later patch sees the result of an earlier one.
void Apply(Json& config, const std::vector<Patch>& patches) {
  for (const auto& [pointer, value] : patches) {
    const Json::json_pointer at(pointer);
    if (value) {
      config[at] = *value;
    } else {
      // A removal erases the pointer's last key from the object its parent pointer names:
      // /decoding/greedy removes greedy from decoding.
      config[at.parent_pointer()].erase(at.back());
    }
  }
}

// The message of the std::exception the load throws, or "" when it loads.
std::string LoadFailure(const std::filesystem::path& dir) {
  // Constructing the model is the whole load; the model itself is dropped at once.
  try {
    ParakeetModel model(dir);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One message covers every setting outside the single supported architecture, so those cases
// differ only in their patch.
constexpr const char* kUnsupported =
    "only the per-feature, dw-striding, rel_pos Parakeet TDT checkpoint is supported";
constexpr const char* kMaxSymbols = "decoding.greedy.max_symbols must be a positive integer";

TEST(ParakeetModelLoad, RefusesEachBrokenSettingWithItsMessage) {
  struct Case {
    const char* name;
    std::vector<Patch> patches;
    std::function<void(test_support::Tensors&)> edit;
    std::string message;
  };
  const test_support::ParakeetFixture fixture;
  // The vocabulary size is also the blank's id, one past the last vocabulary row.
  const int vocabulary = static_cast<int>(fixture.vocabulary.size());
  // The max_symbols cases show the value must be a JSON integer above zero: 10.0 and "10" are
  // refused even though both mean ten, and an absent greedy object gives the same message as an
  // absent key.
  const std::vector<Case> cases = {
      {"model_type", {{"/decoding/model_type", "rnnt"}}, {}, kUnsupported},
      {"normalize", {{"/preprocessor/normalize", "all_features"}}, {}, kUnsupported},
      {"window", {{"/preprocessor/window", "hamming"}}, {}, kUnsupported},
      {"pad_to", {{"/preprocessor/pad_to", 16}}, {}, kUnsupported},
      {"subsampling", {{"/encoder/subsampling", "striding"}}, {}, kUnsupported},
      {"subsampling_factor", {{"/encoder/subsampling_factor", 4}}, {}, kUnsupported},
      {"causal_downsampling", {{"/encoder/causal_downsampling", true}}, {}, kUnsupported},
      {"self_attention_model", {{"/encoder/self_attention_model", "abs_pos"}}, {}, kUnsupported},
      {"xscaling", {{"/encoder/xscaling", true}}, {}, kUnsupported},
      {"conv_norm_type", {{"/encoder/conv_norm_type", "layer_norm"}}, {}, kUnsupported},
      {"joint activation", {{"/joint/jointnet/activation", "tanh"}}, {}, kUnsupported},
      {"no heads", {{"/encoder/n_heads", 0}}, {}, kUnsupported},
      {"odd width", {{"/encoder/d_model", 7}}, {}, kUnsupported},
      {"width not a multiple of the heads", {{"/encoder/n_heads", 3}}, {}, kUnsupported},
      {"no durations", {{"/decoding/durations", Json::array()}}, {}, kUnsupported},
      {"max_symbols absent", {{"/decoding/greedy/max_symbols", std::nullopt}}, {}, kMaxSymbols},
      {"greedy absent", {{"/decoding/greedy", std::nullopt}}, {}, kMaxSymbols},
      {"max_symbols a float", {{"/decoding/greedy/max_symbols", 10.0}}, {}, kMaxSymbols},
      {"max_symbols a string", {{"/decoding/greedy/max_symbols", "10"}}, {}, kMaxSymbols},
      {"max_symbols zero", {{"/decoding/greedy/max_symbols", 0}}, {}, kMaxSymbols},
      {"no prediction layers",
       {{"/decoder/prednet/pred_rnn_layers", 0}},
       {},
       "decoder.prednet.pred_rnn_layers must be a positive integer"},
      {"negative duration",
       {{"/decoding/durations", Json::array({-1})}},
       {},
       "decoding.durations must be nonnegative"},
      {"joint without the blank",
       {},
       [&](test_support::Tensors& t) {
         // With the fixture's five durations the joint needs vocabulary + 6 outputs, so vocabulary
         // + 5 is one short.
         t.insert_or_assign("joint.joint_net.2.bias", mx::zeros({vocabulary + 5}));
       },
       "the joint's outputs must be the vocabulary, the blank and one per decoding.durations "
       "entry"},
      {"embedding without the blank",
       {},
       [&](test_support::Tensors& t) {
         // This gives rows 0 to vocabulary - 1 only, so the blank's id has no row.
         t.insert_or_assign("decoder.prediction.embed.weight", mx::zeros({vocabulary, 8}));
       },
       "the prediction embedding must have a row for the blank"},
      // The first LSTM layer is read for its width before the architecture is checked.
      {"missing first recurrent weight before an unsupported model type",
       {{"/decoding/model_type", "rnnt"}},
       [](test_support::Tensors& t) { t.erase("decoder.prediction.dec_rnn.lstm.0.Wh"); },
       "checkpoint is missing decoder.prediction.dec_rnn.lstm.0.Wh"},
  };
  // Built once; each case copies the map so that an edit never leaks into a later case.
  const test_support::Tensors tensors = test_support::ParakeetTensors(fixture);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps the files of one case out of the next.
    test_support::TempDir dir;
    Json config = test_support::ParakeetConfigJson(fixture);
    Apply(config, c.patches);
    test_support::Tensors edited = tensors;
    // Config-only cases leave edit empty and write the tensors as built.
    if (c.edit) c.edit(edited);
    test_support::WriteParakeetDir(dir.path(), config, edited);
    EXPECT_EQ(LoadFailure(dir.path()), c.message);
  }
}

TEST(ParakeetModelLoad, AcceptsAnIntegerMaxSymbolsAndAbsentPreemphasis) {
  test_support::TempDir dir;
  Json config = test_support::ParakeetConfigJson({});
  config["decoding"]["greedy"]["max_symbols"] = 3;
  config["preprocessor"].erase("preemph");
  test_support::WriteParakeetDir(dir.path(), config, test_support::ParakeetTensors({}));
  const ParakeetModel model(dir.path());
  EXPECT_EQ(model.config().max_symbols, 3);
  EXPECT_EQ(model.front_end().preemphasis, 0.97f);
  EXPECT_EQ(model.front_end().win_length, 400);
  EXPECT_EQ(model.front_end().hop_length, 160);
  EXPECT_EQ(model.front_end().n_fft, 512);
  EXPECT_EQ(model.config().vocabulary, test_support::ParakeetFixture{}.vocabulary);
  EXPECT_EQ(model.config().durations, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(model.prediction_hidden_size(), 8);
  // Each encoder frame is the 160-sample hop at 16000 Hz, which is 0.01 s, times the eightfold
  // subsampling: 0.08 s. Frame 25 therefore starts at 2.0 s.
  EXPECT_DOUBLE_EQ(model.FrameSeconds(0), 0.0);
  EXPECT_DOUBLE_EQ(model.FrameSeconds(1), 0.08);
  EXPECT_DOUBLE_EQ(model.FrameSeconds(25), 2.0);
}

TEST(ParakeetModelLoad, ReadsNonFiniteLiteralsAsNullOutsideStrings) {
  const test_support::ParakeetFixture fixture = [] {
    test_support::ParakeetFixture f;
    // Two entries spell a literal, so a rewrite that reached into strings would change the
    // vocabulary the load reads back.
    f.vocabulary = {"xNaNy", "Infinity", "b", "<unk>"};
    return f;
  }();
  const std::string config = test_support::ParakeetConfigJson(fixture).dump();
  // This opens an object whose unread keys hold bare literals; config.substr(1) drops the config's
  // own opening brace so that the two join into one object.
  const std::string extra = R"({"unused_nan":NaN,"unused":[Infinity,-Infinity],)";
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  std::string nan_preemph = config;
  // 14 is the length of "preemph":0.97 as dump writes it.
  nan_preemph.replace(nan_preemph.find("\"preemph\":0.97"), 14, "\"preemph\":NaN");
  const std::vector<Case> cases = {
      {"unread keys", extra + config.substr(1), true},
      {"NaN pre-emphasis", nan_preemph, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    {
      // The stream is a temporary, so the file is flushed and closed before the load reads it.
      std::ofstream(dir.path() / "config.json") << c.text;
    }
    // Only the weights go through the helper; config.json is the hand-written text above.
    test_support::WriteSafetensors(dir.path() / "model.safetensors",
                                   test_support::ParakeetTensors(fixture));
    if (c.loads) {
      const ParakeetModel model(dir.path());
      EXPECT_EQ(model.config().vocabulary, fixture.vocabulary);
    } else {
      // The NaN became null, which is no number.
      EXPECT_THROW(ParakeetModel model(dir.path()), nlohmann::json::type_error);
    }
  }
}

TEST(ParakeetModelLoad, ConvertsFloatingWeightsToBfloat16AndKeepsQuantizedCodes) {
  test_support::ParakeetFixture fixture;
  fixture.ff_width = 64;  // room for one quantization group of 64
  test_support::Tensors tensors = test_support::ParakeetTensors(fixture);
  const std::string stem = "encoder.layers.0.feed_forward1.linear2";
  Json config = test_support::ParakeetConfigJson(fixture);
  // After this call, tensors holds quantized codes and scales under the stem, and the returned
  // section describes groups of 64.
  config["quantization"] = test_support::QuantizeStems(tensors, {stem}, /*group_size=*/64);
  const mx::array codes = tensors.at(stem + ".weight");
  test_support::TempDir dir;
  test_support::WriteParakeetDir(dir.path(), config, tensors);

  const ParakeetModel model(dir.path());
  // Every stored name is checked: the quantized weight must keep its code type and its exact
  // values, and each other tensor must load as bfloat16.
  for (const auto& [name, stored] : tensors) {
    SCOPED_TRACE(name);
    const mx::array& loaded = model.checkpoint().Weight(name);
    if (name == stem + ".weight") {
      EXPECT_EQ(loaded.dtype(), codes.dtype());
      EXPECT_TRUE(mx::array_equal(loaded, codes).item<bool>());
    } else {
      EXPECT_EQ(loaded.dtype(), mx::bfloat16);
    }
  }
  EXPECT_EQ(model.checkpoint().Weight(stem + ".scales").dtype(), mx::bfloat16);
  // The prediction state starts in the weight type.
  EXPECT_EQ(model.InitialState().first.dtype(), mx::bfloat16);
  // The quantized layer runs in the encoder.
  const mx::array encoded = model.Encode(model.Features(std::vector<float>(3200, 0.1f)));
  EXPECT_EQ(encoded.dtype(), mx::bfloat16);
  EXPECT_EQ(encoded.shape(), (mx::Shape{1, 3, fixture.d_model}));
}

TEST(ParakeetModelLoad, KeepsStoredTypesForTheInternalEntry) {
  test_support::TempDir dir;
  test_support::WriteParakeetDir(dir.path(), test_support::ParakeetFixture{});
  // This constructor takes the separately read config and a WeightTypes choice; kStored keeps
  // float32 where the public load gives bfloat16.
  const ParakeetModel model(ReadConfig(dir.path()), dir.path(), WeightTypes::kStored);
  EXPECT_EQ(model.checkpoint().Weight("joint.enc.weight").dtype(), mx::float32);
  EXPECT_EQ(model.InitialState().second.dtype(), mx::float32);
}

}  // namespace
}  // namespace parakeet
