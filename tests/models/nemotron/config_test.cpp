/*
 * Tests ReadNemotronConfig and ReadFrontEnd against JSON built by the test-support fixture. Base
 * gives a valid configuration, and each test copies it and changes a few keys. A test then checks
 * either the parsed fields or the exact error. There are two kinds of error: a std::runtime_error
 * with a fixed message when a value is refused, and a nlohmann::json exception when a key is
 * missing or has the wrong type.
 */
#include "models/nemotron/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/nemotron_dir.h"

namespace nemotron {
namespace {

using Json = nlohmann::json;

// Expected verbatim whichever of its conditions fails, so the cases below cannot tell which check
// fired, only that it was a shape check.
constexpr char kShape[] =
    "Nemotron config: d_model must be even and split across n_heads, and vocab_size and "
    "num_classes must equal the vocabulary's size";
// Also covers prompt indices outside 0..num_prompts-1, an empty prompt dictionary and zero
// prompts, not just the encoder and front-end settings.
constexpr char kKind[] = "only the causal, unnormalized 8x Nemotron streaming checkpoint is supported";

// A 1024-entry vocabulary with d_model 1024 over 8 heads (128 per head), so the untouched
// configuration passes every shape check; ReadsEveryField relies on this.
Json Base() {
  test_support::NemotronFixture fixture;
  fixture.vocabulary.assign(1024, "x");
  fixture.d_model = 1024;
  fixture.n_heads = 8;
  return test_support::NemotronConfigJson(fixture);
}

// All other expected values come from the fixture's defaults. max_symbols is set here because Base
// leaves it out.
TEST(ReadNemotronConfig, ReadsEveryField) {
  Json config = Base();
  config["max_symbols"] = 10;
  const NemotronConfig c = ReadNemotronConfig(config);
  EXPECT_EQ(c.features, 16);
  EXPECT_EQ(c.d_model, 1024);
  EXPECT_EQ(c.n_heads, 8);
  EXPECT_EQ(c.n_layers, 2);
  EXPECT_EQ(c.subsampling_factor, 8);
  EXPECT_EQ(c.conv_kernel_size, 3);
  EXPECT_EQ(c.left_context, 4);
  EXPECT_EQ(c.right_context, 1);
  EXPECT_EQ(c.num_prompts, 3);
  EXPECT_EQ(c.prompt_dictionary.at("de-DE"), 1);
  EXPECT_EQ(c.default_language, "en-US");
  EXPECT_EQ(c.pred_rnn_layers, 2);
  EXPECT_EQ(c.vocabulary.size(), 1024u);
  EXPECT_EQ(c.max_symbols, 10);
}

// Each case spoils the base configuration once; the expected outcome is either a message of
// std::runtime_error or, with an empty message, one of the JSON library's errors.
TEST(ReadNemotronConfig, RefusesWhatTheNetworkCannotRun) {
  // spoil edits a fresh copy in place; the message decides which catch path the loop below uses.
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    std::string message;  // empty: a nlohmann::json exception
  };
  const std::vector<Case> cases = {
      {"num_classes 1025", [](Json& c) { c["joint"]["num_classes"] = 1025; }, kShape},
      {"vocab_size 1023", [](Json& c) { c["decoder"]["vocab_size"] = 1023; }, kShape},
      {"d_model 1023", [](Json& c) { c["encoder"]["d_model"] = 1023; }, kShape},
      {"n_heads 0", [](Json& c) { c["encoder"]["n_heads"] = 0; }, kShape},
      {"n_heads 3", [](Json& c) { c["encoder"]["n_heads"] = 3; }, kShape},
      {"shape before kind",
       [](Json& c) {
         // Mixes one shape fault with two kind faults; expecting kShape means the reader must run
         // the shape checks before the kind checks.
         c["encoder"]["n_heads"] = 3;
         c["encoder"]["subsampling_factor"] = 4;
         c["encoder"]["xscaling"] = true;
       },
       kShape},
      {"conv_context_size a list", [](Json& c) { c["encoder"]["conv_context_size"] = {70, 0}; },
       ""},
      {"conv_context_size other", [](Json& c) { c["encoder"]["conv_context_size"] = "full"; },
       kKind},
      {"xscaling true", [](Json& c) { c["encoder"]["xscaling"] = true; }, kKind},
      {"use_bias true", [](Json& c) { c["encoder"]["use_bias"] = true; }, kKind},
      {"conv_norm_type batch_norm", [](Json& c) { c["encoder"]["conv_norm_type"] = "batch_norm"; },
       kKind},
      {"activation tanh", [](Json& c) { c["joint"]["activation"] = "tanh"; }, kKind},
      {"normalize per_feature", [](Json& c) { c["preprocessor"]["normalize"] = "per_feature"; },
       kKind},
      {"subsampling_factor 4", [](Json& c) { c["encoder"]["subsampling_factor"] = 4; }, kKind},
      {"prompt index num_prompts", [](Json& c) { c["prompt"]["prompt_dictionary"]["xx"] = 3; },
       kKind},
      {"prompt index negative", [](Json& c) { c["prompt"]["prompt_dictionary"]["xx"] = -1; },
       kKind},
      {"empty prompt dictionary",
       [](Json& c) { c["prompt"]["prompt_dictionary"] = Json::object(); }, kKind},
      {"num_prompts 0", [](Json& c) { c["prompt"]["num_prompts"] = 0; }, kKind},
      {"missing vocabulary", [](Json& c) { c.erase("vocabulary"); }, ""},
      {"missing right context", [](Json& c) { c["default_att_context_size"] = {70}; }, ""},
      {"vocabulary of numbers", [](Json& c) { c["vocabulary"] = {1, 2}; }, ""},
      {"prompt dictionary a list", [](Json& c) { c["prompt"]["prompt_dictionary"] = {1, 2}; },
       ""},
      {"missing xscaling", [](Json& c) { c["encoder"].erase("xscaling"); }, ""},
      {"d_model beyond int", [](Json& c) { c["encoder"]["d_model"] = 4294967296LL; },
       "Nemotron config: encoder.d_model does not fit an int"},
      {"n_layers 1e20", [](Json& c) { c["encoder"]["n_layers"] = 1e20; },
       "Nemotron config: encoder.n_layers does not fit an int"},
      {"left context NaN-sized", [](Json& c) { c["default_att_context_size"][0] = -1e300; },
       "Nemotron config: default_att_context_size[0] does not fit an int"},
      {"max_symbols beyond int", [](Json& c) { c["max_symbols"] = 3000000000ULL; },
       "Nemotron config: max_symbols does not fit an int"},
      {"prompt index beyond int",
       [](Json& c) { c["prompt"]["prompt_dictionary"]["xx"] = 1e12; },
       "Nemotron config: prompt.prompt_dictionary.xx does not fit an int"},
      {"no layers", [](Json& c) { c["encoder"]["n_layers"] = 0; },
       "Nemotron config: encoder.n_layers must be at least 1"},
      {"no convolution kernel", [](Json& c) { c["encoder"]["conv_kernel_size"] = 0; },
       "Nemotron config: encoder.conv_kernel_size must be at least 1"},
      {"negative left context", [](Json& c) { c["default_att_context_size"][0] = -1; },
       "Nemotron config: default_att_context_size[0] must not be negative"},
  };
  // Every case starts from a new Base, so edits never pile up across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = Base();
    c.spoil(config);
    if (c.message.empty()) {
      // Any other exception type here, including std::runtime_error, fails the expectation.
      EXPECT_THROW(ReadNemotronConfig(config), nlohmann::json::exception);
      continue;
    }
    // A json exception is not a std::runtime_error, so it escapes this catch and fails the test
    // rather than being compared.
    try {
      ReadNemotronConfig(config);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A missing key and an explicit null both leave the optional empty; only a number fills it.
TEST(ReadNemotronConfig, MaxSymbolsOnlyWhenGivenAndNotNull) {
  Json config = Base();
  EXPECT_FALSE(ReadNemotronConfig(config).max_symbols.has_value());
  config["max_symbols"] = nullptr;
  EXPECT_FALSE(ReadNemotronConfig(config).max_symbols.has_value());
  config["max_symbols"] = 10;
  EXPECT_EQ(ReadNemotronConfig(config).max_symbols, 10);
}

// -1 is accepted for the right context, while the case list refuses -1 for the left context.
TEST(ReadNemotronConfig, RightContextMinusOneLoads) {
  Json config = Base();
  config["default_att_context_size"] = {70, -1};
  EXPECT_EQ(ReadNemotronConfig(config).right_context, -1);
}

TEST(ReadFrontEnd, RoundsSecondsTimesRateHalvesAwayFromZero) {
  struct Case {
    double window_s;
    double stride_s;
    int sample_rate;
    int window;
    int hop;
  };
  // 0.025 and 0.01 times 16000 are 400 and 160; 0.0125 * 8000 is 100 and 0.0003125 * 8000 is
  // exactly 2.5, which rounds up to 3.
  const std::vector<Case> cases = {{0.025, 0.01, 16000, 400, 160},
                                   {0.0125, 0.0003125, 8000, 100, 3},
                                   {0.02, 0.0099, 16000, 320, 158}};
  // Third case: 0.02 * 16000 = 320 and 0.0099 * 16000 = 158.4, which rounds to 158.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_s);
    Json config = Base();
    config["preprocessor"]["window_size"] = c.window_s;
    config["preprocessor"]["window_stride"] = c.stride_s;
    config["preprocessor"]["sample_rate"] = c.sample_rate;
    const sortformer::ProcessorConfig front_end = ReadFrontEnd(config);
    EXPECT_EQ(front_end.win_length, c.window);
    EXPECT_EQ(front_end.hop_length, c.hop);
    EXPECT_EQ(front_end.sampling_rate, c.sample_rate);
    // These fields come from the Base fixture and do not change with the window and stride under
    // test.
    EXPECT_EQ(front_end.feature_size, 16);
    EXPECT_EQ(front_end.n_fft, 512);
    EXPECT_FLOAT_EQ(front_end.preemphasis, 0.97f);
  }
}

// A missing key surfaces as the JSON library's error. A stride of 1e30 s times the rate has no int
// value, so it gets a runtime_error that names the key.
TEST(ReadFrontEnd, RefusesMissingKeysAndCountsNoIntHolds) {
  Json config = Base();
  config["preprocessor"].erase("preemph");
  EXPECT_THROW(ReadFrontEnd(config), nlohmann::json::exception);
  config = Base();
  config["preprocessor"]["window_stride"] = 1e30;
  try {
    ReadFrontEnd(config);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Nemotron config: preprocessor.window_stride does not fit an int in samples");
  }
}

}  // namespace
}  // namespace nemotron
