#include "service/realtime_event.h"

#include "service/limits.h"

namespace asr_service {
namespace {

// Thrown while parsing a message nested deeper than kMaxJsonDepth.
struct TooDeep {};

}  // namespace

std::optional<nlohmann::json> ReadRealtimeEvent(std::string_view message) {
  try {
    return nlohmann::json::parse(message,
                                 [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                   if (depth > kMaxJsonDepth) throw TooDeep();
                                   return true;
                                 });
  } catch (const TooDeep&) {
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

}  // namespace asr_service
