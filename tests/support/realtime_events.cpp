/*
 * Builds JSON events of a chosen size for tests by repeating one item, separated by commas, inside
 * a fixed object frame.
 */
#include "tests/support/realtime_events.h"

namespace test_support {
namespace {

constexpr char kHead[] = R"({"type":"x","a":[)";
constexpr char kTail[] = "]}";

}  // namespace

std::string ArrayEvent(const std::string& item, std::size_t count) {
  std::string event = kHead;
  event.reserve(event.size() + count * (item.size() + 1) + sizeof(kTail));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) event += ',';
    event += item;
  }
  return event + kTail;
}

std::string ArrayEventWithin(const std::string& item, std::size_t bytes) {
  // The frame is 17 + 2 = 19 bytes, and n items take 18 + n × (len + 1) bytes. Worked example:
  // item "1" within 25 bytes gives (25 - 19 + 1) / 2 = 3 items and 24 bytes; a fourth item would
  // make 26.
  const std::size_t frame = sizeof(kHead) - 1 + sizeof(kTail) - 1;
  // Each item after the first comes with its comma.
  const std::size_t count =
      bytes < frame + item.size() ? 0 : (bytes - frame + 1) / (item.size() + 1);
  return ArrayEvent(item, count);
}

}  // namespace test_support
