#pragma once

// The pieces of SenseVoiceTranscriber::Transcribe that are tested on their own.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/silero_vad/timestamps.h"

namespace sensevoice::detail {

// The language query of a requested language ("zh" 3, "en" 4, "yue" 7, "ja" 11, "ko" 12,
// "nospeech" 13; trimmed, ASCII case ignored); 0 (automatic) for anything else or none.
int LanguageQueryId(const std::optional<std::string>& language);

// The windows [begin, end) of speech ranges clamped to [0, total_samples]: a range longer than
// `chunk` samples is cut into windows of `chunk` samples starting `chunk - overlap` apart (the
// last one ends with the range); empty ranges give none. overlap < chunk.
std::vector<std::pair<std::size_t, std::size_t>> SpeechWindows(
    const std::vector<silero_vad::Timestamp>& ranges, std::size_t total_samples, std::size_t chunk,
    std::size_t overlap);

// The most frequent language of the passes that had text, in their order; a tie goes to the one
// seen first. None for no votes.
std::optional<std::string> VoteLanguage(const std::vector<std::string>& votes);

// The text so far joined with the text of the next, possibly overlapping, window. Both are
// trimmed; when one holds the other at its seam it is kept whole; otherwise the longest run of
// composed characters (compared in NFC) that ends the first and starts the second is written
// once, provided it is at least 3 characters long between two alphanumeric characters, else 2.
// Without such a run the texts are joined with a space between two alphanumeric characters,
// directly otherwise. A text that is not valid UTF-8 has no characters.
std::string Merge(const std::string& previous, const std::string& current);

}  // namespace sensevoice::detail
