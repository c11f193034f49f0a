#include "service/realtime_event.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "service/limits.h"

namespace asr_service {
namespace {

using nlohmann::json;

// Builds the event as the parser reads it and refuses it (the parse stops there) at the first
// value that would lie too deep or pass the value limit. Objects keep the last of duplicate keys,
// as nlohmann::json::parse does.
class EventBuilder {
 public:
  bool null() { return Add(json(nullptr)); }
  bool boolean(bool value) { return Add(json(value)); }
  bool number_integer(json::number_integer_t value) { return Add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return Add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return Add(json(value)); }
  // The parser lets go of the strings it hands over, so a long "audio" is moved, not copied.
  bool string(json::string_t& value) { return Add(json(std::move(value))); }
  bool binary(json::binary_t&) { return false; }  // JSON text has none
  bool key(json::string_t& key) {
    key_ = std::move(key);
    return true;
  }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  json& event() { return event_; }

 private:
  bool Add(json value) { return Place(std::move(value)) != nullptr; }
  bool Open(json container) {
    json* placed = Place(std::move(container));
    if (placed == nullptr) return false;
    open_.push_back(placed);
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }
  // Puts `value` into the innermost open container, or makes it the event; the value in its
  // place, or null when it is refused. A container stays where it is while it is open: only the
  // innermost one grows.
  json* Place(json value) {
    if (++values_ > kMaxEventValues || open_.size() > kMaxJsonDepth) return nullptr;
    if (open_.empty()) {
      event_ = std::move(value);
      return &event_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.get_ref<json::array_t&>().push_back(std::move(value));
      return &container.get_ref<json::array_t&>().back();
    }
    json& member = container.get_ref<json::object_t&>()[std::move(key_)];
    member = std::move(value);
    return &member;
  }

  json event_;
  std::vector<json*> open_;  // the containers being read, outermost first
  json::string_t key_;       // the key of the object member read next
  std::size_t values_ = 0;
};

}  // namespace

std::optional<nlohmann::json> ReadRealtimeEvent(std::string_view message) {
  EventBuilder builder;
  if (!json::sax_parse(message.begin(), message.end(), &builder)) return std::nullopt;
  return std::move(builder.event());
}

}  // namespace asr_service
