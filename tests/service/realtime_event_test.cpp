#include "service/realtime_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "service/limits.h"
#include "tests/support/realtime_events.h"

namespace asr_service {
namespace {

using nlohmann::json;

// The value written out with the kind of each value in it, so that 1, 1u, 1.0 and -0.0 differ.
std::string Typed(const json& value) {
  if (!value.is_structured()) return std::string(value.type_name()) + ":" + value.dump();
  std::string text = std::string(value.type_name()) + "{";
  for (const auto& item : value.items()) text += item.key() + "=" + Typed(item.value()) + ",";
  return text + "}";
}

// `depth` containers, each "[" or {"k": as `open` says, around `inner`.
std::string Nested(const std::string& open, const std::string& close, int depth,
                   const std::string& inner) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ReadRealtimeEvent, GivesWhatTheDocumentParserGives) {
  const std::string texts[] = {
      R"({"type":"session.update","session":{"language":"en","prompt":"p","turn_detection":null}})",
      R"({"type":"input_audio_buffer.append","audio":"/38AAACA"})",
      // The last of duplicate keys wins, at every level.
      R"({"type":"a","type":"b","s":{"k":1,"k":[2],"j":{}},"s":{"k":3}})",
      R"({"t":"\u00e9\ud83d\ude00\n\t\"\\\/\u0000","\u0041\u00df":1,"é😀":"é😀"})",
      R"({"u":18446744073709551615,"i":-9223372036854775808,"u_big":18446744073709551616,)"
      R"("i_big":-9223372036854775809,"f":1.5e300,"z":0,"nz":-0,"nzf":-0.0,"e":1E2,)"
      R"("tiny":5e-324,"under":1e-400,"frac":0.1})",
      R"({"o":{},"a":[],"s":"","l":[null,true,false,[],{},[[]],[{}]]})",
      " \n\t{ \"a\" : [ 1 , 2 ] ,\"b\":{ } } \r\n",
      R"([{"a":[{"b":{"c":[1,"2",3.0]}}]}])",
      // Not objects: the caller decides what to do with them.
      "[1,2]", R"("echo")", "null", "3", "-1.5", "true",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto event = ReadRealtimeEvent(text);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(Typed(*event), Typed(json::parse(text)));
  }
}

TEST(ReadRealtimeEvent, RefusesWhatIsNotJson) {
  const std::string texts[] = {
      "not json", "", " ", R"({"type":)", "{\"a\":\"\xFF\"}", "{} {}", "[1,]", R"({"a" 1})",
      R"({"a":1}x)", "[", "nul", "1e400", "-1e400", R"("\ud800")", R"({"a":'b'})",
      "{\"a\":\"tab\there\"}", R"([1 /* comment */])", "01",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ReadRealtimeEvent(text).has_value());
  }
}

// A value may lie inside kMaxJsonDepth containers, as an empty container may itself.
TEST(ReadRealtimeEvent, RefusesValuesNestedTooDeep) {
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  const int limit = kMaxJsonDepth;
  const Case cases[] = {
      {"number in arrays at the limit", Nested("[", "]", limit, "0"), true},
      {"number in arrays one deeper", Nested("[", "]", limit + 1, "0"), false},
      {"empty array at the limit", Nested("[", "]", limit + 1, ""), true},
      {"empty array one deeper", Nested("[", "]", limit + 2, ""), false},
      {"string in objects at the limit", Nested(R"({"k":)", "}", limit, R"("v")"), true},
      {"string in objects one deeper", Nested(R"({"k":)", "}", limit + 1, R"("v")"), false},
      {"empty object one deeper", Nested(R"({"k":)", "}", limit + 1, "{}"), false},
      {"a million arrays", Nested("[", "]", 1000000, ""), false},
      {"a million unclosed arrays", std::string(1000000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = ReadRealtimeEvent(c.text);
    ASSERT_EQ(event.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(*event, json::parse(c.text));
    }
  }
}

// The object, its "type" and its array are three values; each item adds its own.
TEST(ReadRealtimeEvent, RefusesEventsOfTooManyValues) {
  struct Case {
    const char* item;
    std::size_t values_per_item;
  };
  const Case cases[] = {{"0", 1}, {"{}", 1}, {R"("s")", 1}, {"[null,true]", 3}, {R"({"k":1})", 2}};
  const std::size_t limit = kMaxEventValues;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const std::size_t fits = (limit - 3) / c.values_per_item;
    const std::string at_most = test_support::ArrayEvent(c.item, fits);
    const auto event = ReadRealtimeEvent(at_most);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, json::parse(at_most));
    // One item more passes the limit, and by its first value when the limit is met exactly.
    EXPECT_FALSE(ReadRealtimeEvent(test_support::ArrayEvent(c.item, fits + 1)).has_value());
  }
  // Members count as values too, duplicate keys included, although only the last is kept.
  std::string members = R"({"type":"x")";
  for (std::size_t i = 2; i < limit; ++i) members += R"(,"k":0)";
  EXPECT_TRUE(ReadRealtimeEvent(members + "}").has_value());
  EXPECT_FALSE(ReadRealtimeEvent(members + R"(,"k":0})").has_value());
}

// The largest message a websocket takes, of the smallest values: refused after its first few
// KB, however it goes on.
TEST(ReadRealtimeEvent, RefusesLargeEventsEarly) {
  const std::string item = "{}";
  std::string message = test_support::ArrayEventWithin(item, kMaxWebsocketMessageBytes);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadRealtimeEvent(message).has_value());
  message.replace(message.size() - 2, 2, "]");  // now cut short as well
  EXPECT_FALSE(ReadRealtimeEvent(message).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace asr_service
