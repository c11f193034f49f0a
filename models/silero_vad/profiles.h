#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "models/silero_vad/timestamps.h"

namespace silero_vad {

// Named timestamp settings, ordered by name in byte order ("10" before "2").
using TimestampProfiles = std::map<std::string, TimestampOptions>;

// Adds the profiles of a JSON settings file to `profiles`, replacing any of the same name. The
// file holds an object (one profile per member, named by its key), an array (profiles named by
// their position, "0", "1", ...) or null (none). Each profile is an object with the numbers
// "threshold", "min_speech_duration_ms", "min_silence_duration_ms" and "speech_pad_ms" (true
// counts as 1, false as 0; durations are truncated toward zero); other keys are ignored.
// Failures leave `profiles` as it was: std::runtime_error "cannot read <path>" for a file that
// cannot be read, std::invalid_argument for another top-level value, a profile that is not an
// object or a negative value ("profile <name>: <key> must be a non-negative integer", "profile
// <name>: threshold must be a number in [0, 1]"), the JSON library's errors for bad syntax, a
// missing key or a value that is not a number, and std::out_of_range naming the profile and the key
// for a number its field cannot hold (a threshold beyond single precision, a duration beyond
// `int`).
void ReadTimestampProfiles(const std::filesystem::path& file, TimestampProfiles& profiles);

}  // namespace silero_vad
