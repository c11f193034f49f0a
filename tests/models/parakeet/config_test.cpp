/*
 * Checks two config helpers. NullNonFiniteLiterals turns bare NaN and Infinity tokens into null
 * but leaves any that sit inside JSON strings alone. ReadFrontEnd turns the preprocessor's seconds
 * into sample counts by truncating in single precision, fills in 0.97 when preemph is absent, and
 * throws when the window cannot fit in an int.
 */
#include "models/parakeet/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/parakeet_dir.h"

namespace parakeet {
namespace {

using Json = nlohmann::json;

TEST(NullNonFiniteLiterals, RewritesOnlyOutsideStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"numbers", R"({"a":NaN,"b":[Infinity,-Infinity,1]})", R"({"a":null,"b":[null,null,1]})"},
      {"string values and keys", R"({"NaN":"xNaNy","i":"-Infinity"})",
       R"({"NaN":"xNaNy","i":"-Infinity"})"},
      {"escaped quote keeps the string open", R"({"a":"q\"NaN\\","b":NaN})",
       R"({"a":"q\"NaN\\","b":null})"},
      {"a minus before NaN stays", "[-NaN]", "[-null]"},
      {"no literal", R"({"a":1.5e3})", R"({"a":1.5e3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NullNonFiniteLiterals(c.text), c.expected);
  }
}

TEST(ReadFrontEnd, TruncatesSecondsTimesRateInSinglePrecision) {
  struct Case {
    double window_s;
    double stride_s;
    int sample_rate;
    int window;
    int hop;
  };
  // 0.025 s and 0.01 s land a hair above 400 and 160 in single precision; 0.0199 * 8000 is
  // 159.2, cut to 159.
  const std::vector<Case> cases = {{0.025, 0.01, 16000, 400, 160}, {0.032, 0.0199, 8000, 256, 159}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_s);
    Json config = test_support::ParakeetConfigJson({});
    config["preprocessor"]["window_size"] = c.window_s;
    config["preprocessor"]["window_stride"] = c.stride_s;
    config["preprocessor"]["sample_rate"] = c.sample_rate;
    // Without preemph, the 0.97 checked below is the value ReadFrontEnd supplies itself.
    config["preprocessor"].erase("preemph");
    const sortformer::ProcessorConfig front_end = ReadFrontEnd(config, 16);
    EXPECT_EQ(front_end.win_length, c.window);
    EXPECT_EQ(front_end.hop_length, c.hop);
    EXPECT_EQ(front_end.sampling_rate, c.sample_rate);
    EXPECT_EQ(front_end.feature_size, 16);
    EXPECT_EQ(front_end.preemphasis, 0.97f);
  }
}

TEST(ReadFrontEnd, RefusesAWindowNoIntHolds) {
  Json config = test_support::ParakeetConfigJson({});
  // 1e30 seconds times the sample rate is far beyond the int range.
  config["preprocessor"]["window_size"] = 1e30;
  EXPECT_THROW(
      {
        try {
          ReadFrontEnd(config, 16);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "preprocessor.window_size is out of range");
          // Rethrowing after the message check lets EXPECT_THROW also confirm the exception type.
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace parakeet
