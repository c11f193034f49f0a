#pragma once

#include <string>
#include <vector>

#include "core/transcription_types.h"

namespace moss {

// The model writes segments as [start][S01]text[end]: time tags are "[" digits, optionally one
// "." or "," and more digits, "]" (a comma reads as a decimal point), in seconds from the start
// of the decoded audio. A number too large for a double is no time tag, so every time either
// function gives is finite. Both functions scan the text once, left to right, without recursion,
// so texts of any length are safe.

// Every time tag plus offset_seconds, written "[%.2f]"; an offset of exactly 0 returns the text
// unchanged. Speaker labels never match.
std::string OffsetTimestampTags(const std::string& text, double offset_seconds);

// The segments of the text, left to right and non-overlapping: a time tag, a speaker label
// "[S<digits>]", the shortest text up to the next time tag, that tag. A segment ending before
// it starts or with blank text is dropped; times are shifted by offset_seconds. With none left:
// one segment of the whole text from offset to offset + duration (no speaker).
std::vector<qwen3_asr::SpeakerSegment> ParseSegments(const std::string& text,
                                                     double duration_seconds,
                                                     double offset_seconds);

}  // namespace moss
