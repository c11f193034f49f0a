// The kind table of qwen3_asr_httpd: timing options, their validator and the kinds built from
// the qwen3_asr kind.
#include "service/qwen3_asr_kind.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace asr_service {
namespace {

// Conversion follows the standard number conversions. Leading space and a sign pass, and trailing
// text is ignored, so "250ms" becomes 250 and "1.5s" becomes 1.5. Out-of-range or non-numeric text
// throws from the option itself. "inf" converts, but validate refuses it.
TEST(Qwen3AsrKind, OptionsConvertLikeTheStandardConversions) {
  RealtimeTiming timing;
  const ServedKind kind = Qwen3AsrKind(timing);
  EXPECT_EQ(kind.name, "qwen3_asr");
  ASSERT_EQ(kind.options.size(), 3u);
  kind.options.at("--decode-interval-ms")(" 250ms");
  kind.options.at("--first-decode-ms")("+0");
  kind.options.at("--max-segment-seconds")("1.5s");
  EXPECT_EQ(timing.decode_interval_ms, 250);
  EXPECT_EQ(timing.first_decode_ms, 0);
  EXPECT_EQ(timing.max_segment_seconds, 1.5);
  EXPECT_NO_THROW(kind.validate());
  EXPECT_THROW(kind.options.at("--decode-interval-ms")("2147483648"), std::out_of_range);
  EXPECT_THROW(kind.options.at("--first-decode-ms")("x"), std::invalid_argument);
  kind.options.at("--max-segment-seconds")("inf");
  EXPECT_THROW(kind.validate(), std::invalid_argument);
}

TEST(Qwen3AsrKind, OtherKindsShareTheOptionsAndTheValidator) {
  RealtimeTiming timing;
  const ServedKind qwen3 = Qwen3AsrKind(timing);
  // KindLike copies the options and the validator, which stay bound to the same `timing`, so an
  // option set through `other` shows up in `timing`.
  const ServedKind other = KindLike(qwen3, "sortformer", [](const std::filesystem::path&) {
    return std::unique_ptr<ServedModel>();
  });
  EXPECT_EQ(other.name, "sortformer");
  EXPECT_EQ(other.factory("x"), nullptr);
  other.options.at("--first-decode-ms")("-5");
  EXPECT_EQ(timing.first_decode_ms, -5);
  try {
    other.validate();
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "--first-decode-ms must not be negative");
  }

  // A kind this build does not serve is refused after the shared checks.
  const ServedKind unserved = UnservedKind(qwen3, "silero_vad");
  EXPECT_EQ(unserved.options.size(), 3u);
  // The shared checks run first. With -5 the negative-value refusal wins, and only with a valid 5
  // does validate reach the "not served" refusal.
  for (const auto& [first_ms, message] :
       {std::pair{-5, "--first-decode-ms must not be negative"},
        std::pair{5, "--model-kind silero_vad is not served by this build"}}) {
    timing.first_decode_ms = first_ms;
    try {
      unserved.validate();
      ADD_FAILURE() << "no refusal";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace asr_service
