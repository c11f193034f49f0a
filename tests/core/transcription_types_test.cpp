/*
 * Checks three pieces of the shared transcription types: the text name of each finish reason, the
 * compact JSON written for a list of speaker segments, and the message carried by the cancellation
 * exception.
 */
#include "core/transcription_types.h"

#include <gtest/gtest.h>

namespace qwen3_asr {
namespace {

TEST(FinishReasonName, SpellsBothReasons) {
  EXPECT_STREQ(FinishReasonName(FinishReason::kStop), "stop");
  EXPECT_STREQ(FinishReasonName(FinishReason::kLength), "length");
  // The value 7 matches neither enumerator and still yields "length", so only kStop is spelled
  // "stop".
  EXPECT_STREQ(FinishReasonName(static_cast<FinishReason>(7)), "length");
}

TEST(SpeakerSegmentsJson, WritesCompactOrderedObjects) {
  struct Case {
    const char* name;
    std::vector<SpeakerSegment> segments;
    std::string expected;
  };
  // The brace order is start, end, speaker, text, then the three optional fields language, emotion
  // and event; an empty optional is left out of the JSON, while an empty speaker string is still
  // written.
  SpeakerSegment plain{0.5, 1.25, "speaker_0", "hello", {}, {}, {}};
  SpeakerSegment event_only{2.0, 3.0, "", "x", {}, {}, "Laughter"};
  SpeakerSegment all{0.0, 0.1, "s", "\xC3\xA9", "en", "HAPPY", "Speech"};
  const Case cases[] = {
      {"empty list", {}, "[]"},
      {"plain", {plain}, R"([{"start":0.5,"end":1.25,"speaker":"speaker_0","text":"hello"}])"},
      {"event only", {event_only},
       R"([{"start":2.0,"end":3.0,"speaker":"","text":"x","event":"Laughter"}])"},
      {"all optional fields, UTF-8 kept", {all},
       "[{\"start\":0.0,\"end\":0.1,\"speaker\":\"s\",\"text\":\"\xC3\xA9\",\"language\":\"en\","
       "\"emotion\":\"HAPPY\",\"event\":\"Speech\"}]"},
      {"order of the vector", {event_only, plain},
       R"([{"start":2.0,"end":3.0,"speaker":"","text":"x","event":"Laughter"},)"
       R"({"start":0.5,"end":1.25,"speaker":"speaker_0","text":"hello"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dump() with no indent gives the compact form, and keys follow the field order above rather
    // than alphabetical order.
    EXPECT_EQ(SpeakerSegmentsJson(c.segments).dump(), c.expected);
  }
}

TEST(TranscriptionCancelled, IsARuntimeErrorWithItsMessage) {
  try {
    // Caught as std::runtime_error, so the test also proves TranscriptionCancelled derives from
    // it.
    throw TranscriptionCancelled();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "transcription cancelled");
  }
}

}  // namespace
}  // namespace qwen3_asr
