#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace asr_service {

// Reads one "/v1/realtime" message as JSON: the value it holds (an object for every event a
// session takes), or no value when the message is not JSON or nests deeper than kMaxJsonDepth.
std::optional<nlohmann::json> ReadRealtimeEvent(std::string_view message);

}  // namespace asr_service
