#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace asr_service {

// Reads one "/v1/realtime" message as JSON in a single pass: the value it holds (an object for
// every event a session takes), exactly as nlohmann::json::parse gives it, or no value when the
// message is not JSON, nests a value more than kMaxJsonDepth containers deep or holds more than
// kMaxEventValues values. Reading stops at the first of these, so a refused message costs no more
// than the part of it read so far.
std::optional<nlohmann::json> ReadRealtimeEvent(std::string_view message);

}  // namespace asr_service
