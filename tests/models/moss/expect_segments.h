#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/transcription_types.h"

namespace moss {

// One expected segment: times in seconds, speaker and text.
struct ExpectedSegment {
  double start;
  double end;
  std::string speaker;
  std::string text;
};

// The segments match in number, times (within 1e-9 s), speakers and texts; no segment carries a
// language, emotion or event.
inline void ExpectSegments(const std::vector<qwen3_asr::SpeakerSegment>& segments,
                           const std::vector<ExpectedSegment>& expected) {
  ASSERT_EQ(segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(segments[i].start, expected[i].start, 1e-9);
    EXPECT_NEAR(segments[i].end, expected[i].end, 1e-9);
    EXPECT_EQ(segments[i].speaker, expected[i].speaker);
    EXPECT_EQ(segments[i].text, expected[i].text);
    EXPECT_FALSE(segments[i].language || segments[i].emotion || segments[i].event);
  }
}

}  // namespace moss
