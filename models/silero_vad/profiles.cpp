#include "models/silero_vad/profiles.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/checkpoint.h"

namespace silero_vad {
namespace {

using Json = nlohmann::json;

// The number of a key as a double; true and false read as 1 and 0. A missing key or a value of
// another kind raises the JSON library's error.
double Number(const Json& profile, const char* key) {
  const Json& value = profile.at(key);
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return value.get<double>();
}

[[noreturn]] void OutOfRange(const std::string& name, const char* key) {
  throw std::out_of_range("profile " + name + ": " + key + " is out of range");
}

// A negative value would turn the ranges inside out (a negative pad gives ranges that end before
// they start); it is refused in the words the timestamps route uses for its form fields.
float Threshold(const Json& profile, const std::string& name) {
  const double value = Number(profile, "threshold");
  if (!std::isfinite(value) || std::fabs(value) > FLT_MAX) OutOfRange(name, "threshold");
  if (value < 0) {
    throw std::invalid_argument("profile " + name + ": threshold must be a number in [0, 1]");
  }
  return static_cast<float>(value);
}

std::int32_t Milliseconds(const Json& profile, const std::string& name, const char* key) {
  const double value = std::trunc(Number(profile, key));
  if (!(value >= INT_MIN && value <= INT_MAX)) OutOfRange(name, key);
  if (value < 0) {
    throw std::invalid_argument("profile " + name + ": " + key + " must be a non-negative integer");
  }
  return static_cast<std::int32_t>(value);
}

TimestampOptions Profile(const Json& profile, const std::string& name) {
  if (!profile.is_object()) throw std::invalid_argument("profile " + name + " must be an object");
  TimestampOptions options;
  options.threshold = Threshold(profile, name);
  options.min_speech_duration_ms = Milliseconds(profile, name, "min_speech_duration_ms");
  options.min_silence_duration_ms = Milliseconds(profile, name, "min_silence_duration_ms");
  options.speech_pad_ms = Milliseconds(profile, name, "speech_pad_ms");
  return options;
}

}  // namespace

void ReadTimestampProfiles(const std::filesystem::path& file, TimestampProfiles& profiles) {
  const Json document = qwen3_asr::ReadJson(file);
  TimestampProfiles read;
  if (document.is_object()) {
    for (const auto& [name, profile] : document.items()) read[name] = Profile(profile, name);
  } else if (document.is_array()) {
    for (std::size_t i = 0; i < document.size(); ++i) {
      const std::string name = std::to_string(i);
      read[name] = Profile(document[i], name);
    }
  } else if (!document.is_null()) {
    throw std::invalid_argument(file.string() + " must hold an object, an array or null");
  }
  for (auto& [name, options] : read) profiles[name] = options;
}

}  // namespace silero_vad
