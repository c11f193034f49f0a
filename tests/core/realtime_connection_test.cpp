/*
 * Tests the RealtimeConnection base class through a subclass whose Handle accepts everything. A
 * Recorder stands in for the send function: it stores each outgoing text under a mutex and reports
 * a success flag the test can change. The tests cover how Send numbers and identifies events, the
 * shape of error events, and how a failed send or Close cancels the session and silences later
 * output. They also cover invalid UTF-8, index order across threads, lenient base64 PCM16 parsing
 * in AppendedSamples, the manual-turn check on session objects, and what ReportDecodeFailure logs
 * and sends.
 */
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/realtime_connection.h"
#include "core/transcription_types.h"

namespace qwen3_asr {
namespace {

// A session that handles nothing; the tests drive the base directly.
class TestConnection : public RealtimeConnection {
 public:
  using RealtimeConnection::RealtimeConnection;
  bool Handle(const nlohmann::json&) override { return true; }
  // cancel_ is the base's shared atomic flag; the failed-send and close tests read it through this
  // accessor.
  bool cancelled() const { return cancel_->load(); }
};

// Records what the connection writes; `accept` decides what the send function reports.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> texts;
  bool accept = true;
  // The lambda captures this, so the Recorder must outlive every send through it. The lock is
  // needed because the ordering test sends from two threads at once.
  SendFunction Function() {
    return [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      texts.push_back(text);
      return accept;
    };
  }
};

// ordered_json keeps insertion order, so the wire text can be matched key by key.
nlohmann::ordered_json Event(const std::string& type) { return {{"type", type}}; }

// Indices start at 1 per connection. Both envelope keys go after the event's own keys, and the é
// is written unescaped.
TEST(RealtimeConnection, NumbersAndIdentifiesEventsAfterTheirOwnKeys) {
  Recorder recorder;
  auto connection = std::make_shared<TestConnection>(recorder.Function());
  nlohmann::ordered_json first = {{"type", "a"}, {"text", "h\xC3\xA9"}};
  connection->Send(first);
  // This event already holds event_index 99; it is overwritten with 2 in its original place, and
  // only event_id is appended.
  nlohmann::ordered_json second = {{"type", "b"}, {"event_index", 99}, {"z", 0}};
  connection->Send(second);
  ASSERT_EQ(recorder.texts.size(), 2u);
  const std::regex first_form(
      "\\{\"type\":\"a\",\"text\":\"h\xC3\xA9\",\"event_id\":\"evt_[0-9a-f]{32}\","
      "\"event_index\":1\\}");
  EXPECT_TRUE(std::regex_match(recorder.texts[0], first_form)) << recorder.texts[0];
  // A key the event already holds keeps its place and gets the new value.
  const std::regex second_form(
      "\\{\"type\":\"b\",\"event_index\":2,\"z\":0,\"event_id\":\"evt_[0-9a-f]{32}\"\\}");
  EXPECT_TRUE(std::regex_match(recorder.texts[1], second_form)) << recorder.texts[1];
  // 36 characters is "evt_" followed by 32 hex digits, so this compares the whole identifiers.
  EXPECT_NE(recorder.texts[0].substr(recorder.texts[0].find("evt_"), 36),
            recorder.texts[1].substr(recorder.texts[1].find("evt_"), 36));
}

TEST(RealtimeConnection, EventIdsAreThirtySixCharacters) {
  for (int i = 0; i < 200; ++i) {
    // Repeated 200 times so that an occasional short or non-hex id would show.
    const std::string id = NewEventId();
    ASSERT_TRUE(std::regex_match(id, std::regex("evt_[0-9a-f]{32}"))) << id;
  }
}

TEST(RealtimeConnection, ErrorEventsNestTypeCodeAndMessage) {
  Recorder recorder;
  auto connection = std::make_shared<TestConnection>(recorder.Function());
  connection->SendError("invalid_request_error", "invalid_event", "Nope.");
  ASSERT_EQ(recorder.texts.size(), 1u);
  // Only the part before the envelope is compared, since event_id is random.
  EXPECT_EQ(recorder.texts[0].substr(0, recorder.texts[0].find(",\"event_id\"")),
            R"({"type":"error","error":{"type":"invalid_request_error","code":"invalid_event",)"
            R"("message":"Nope."})");
}

TEST(RealtimeConnection, FailedSendAndCloseStopFurtherEvents) {
  {
    SCOPED_TRACE("failed send");
    Recorder recorder;
    auto connection = std::make_shared<TestConnection>(recorder.Function());
    connection->Send(Event("a"));
    // From here the send function reports failure. "b" still reaches the recorder, but "c" is
    // never attempted.
    recorder.accept = false;
    connection->Send(Event("b"));
    connection->Send(Event("c"));
    ASSERT_EQ(recorder.texts.size(), 2u);
    EXPECT_NE(recorder.texts[0].find("\"event_index\":1}"), std::string::npos);
    EXPECT_NE(recorder.texts[1].find("\"event_index\":2}"), std::string::npos);
    // The peer is gone: the session's jobs are cancelled as on a close.
    EXPECT_TRUE(connection->cancelled());
  }
  {
    SCOPED_TRACE("close");
    Recorder recorder;
    auto connection = std::make_shared<TestConnection>(recorder.Function());
    connection->Send(Event("a"));
    connection->Close();
    EXPECT_TRUE(connection->cancelled());
    // After Close, neither Send nor SendError reaches the send function.
    connection->Send(Event("b"));
    connection->SendError("server_error", "transcription_failed", "Transcription failed.");
    EXPECT_EQ(recorder.texts.size(), 1u);
  }
}

TEST(RealtimeConnection, InvalidUtf8ThrowsAndSkipsItsIndex) {
  Recorder recorder;
  auto connection = std::make_shared<TestConnection>(recorder.Function());
  connection->Send(Event("a"));
  // \xFF is not valid UTF-8, so serialising throws. Index 2 is still used up, which is why the
  // next event is numbered 3.
  EXPECT_THROW(connection->Send({{"type", "bad \xFF"}}), nlohmann::json::exception);
  connection->Send(Event("c"));
  ASSERT_EQ(recorder.texts.size(), 2u);
  EXPECT_NE(recorder.texts[1].find("\"event_index\":3}"), std::string::npos);
}

// Both threads send 500 events each, and the recorded order must match indices 1 to 1000.
// Numbering and sending must therefore happen as one step.
TEST(RealtimeConnection, EventsFromTwoThreadsArriveInIndexOrder) {
  Recorder recorder;
  auto connection = std::make_shared<TestConnection>(recorder.Function());
  auto send_many = [&] {
    for (int i = 0; i < 500; ++i) connection->Send(Event("x"));
  };
  std::thread other(send_many);
  send_many();
  other.join();
  ASSERT_EQ(recorder.texts.size(), 1000u);
  for (std::size_t i = 0; i < recorder.texts.size(); ++i) {
    const auto event = nlohmann::json::parse(recorder.texts[i]);
    ASSERT_EQ(event["event_index"], static_cast<int>(i + 1));
  }
}

// Each PCM16 sample is divided by 32768, so 32767 gives 0.999969482421875 and -32768 gives -1.
// Whitespace and bytes outside the base64 alphabet are skipped. The decoded byte count must be
// even. Padding may complete a group or follow a full one, but a group with missing or misplaced
// padding is refused. Empty text, padding alone and non-string JSON are also refused. Every
// refusal returns nullopt and sends exactly one invalid_audio error.
TEST(RealtimeConnection, AppendedSamplesReadsLenientBase64Pcm16) {
  struct Case {
    const char* name;
    nlohmann::json audio;
    std::optional<std::vector<float>> expected;
  };
  const std::vector<float> extremes = {0.999969482421875f, 0.0f, -1.0f};
  const Case cases[] = {
      {"32767, 0 and -32768", "/38AAACA", extremes},
      {"white space and line breaks skipped", " /38A\r\nAA\tCA ", extremes},
      {"other bytes skipped",
       "/3-8_AA\xC3\xA9"
       "ACA",
       extremes},
      {"4n characters accept extra padding", "/38AAACA==", extremes},
      {"three characters and one pad: one sample", "AQA=", std::vector<float>{1.0f / 32768}},
      {"six characters and two pads: two samples", "AAAAAA==", std::vector<float>{0.0f, 0.0f}},
      {"six characters and one pad", "AAAAAA=", std::nullopt},
      {"three characters without pad", "AQA", std::nullopt},
      {"four characters: three bytes, odd", "AAAA", std::nullopt},
      {"4n+1 characters", "AAAAA", std::nullopt},
      {"pad between characters", "AA=AAA==", std::nullopt},
      {"empty text", "", std::nullopt},
      {"only padding", "====", std::nullopt},
      {"a number", 12, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto connection = std::make_shared<TestConnection>(recorder.Function());
    const auto samples = connection->AppendedSamples(c.audio);
    EXPECT_EQ(samples, c.expected);
    if (c.expected) {
      EXPECT_TRUE(recorder.texts.empty());
    } else {
      ASSERT_EQ(recorder.texts.size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(recorder.texts[0])["error"],
                nlohmann::json({{"type", "invalid_request_error"},
                                {"code", "invalid_audio"},
                                {"message", "Audio must be base64 PCM16."}}));
    }
  }
}

// Only an object session is accepted, and only when turn_detection is absent or null. The session
// object itself is returned, with any null turn_detection kept. Anything else, including false,
// sends an unsupported_session error.
TEST(RealtimeConnection, ManualTurnSessionRefusesAutomaticTurns) {
  struct Case {
    const char* name;
    const char* event;
    const char* expected;  // the returned session, or nullptr for a refusal
  };
  const Case cases[] = {
      {"no session", R"({"type":"session.update"})", nullptr},
      {"session is a string", R"({"session":"x"})", nullptr},
      {"session is null", R"({"session":null})", nullptr},
      {"turn detection set", R"({"session":{"turn_detection":{"type":"server_vad"}}})", nullptr},
      {"turn detection false", R"({"session":{"turn_detection":false}})", nullptr},
      {"turn detection null", R"({"session":{"turn_detection":null,"a":1}})",
       R"({"a":1,"turn_detection":null})"},
      {"no turn detection", R"({"session":{"language":"en"}})", R"({"language":"en"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto connection = std::make_shared<TestConnection>(recorder.Function());
    const auto session = connection->ManualTurnSession(nlohmann::json::parse(c.event));
    if (c.expected != nullptr) {
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ(*session, nlohmann::json::parse(c.expected));
      EXPECT_TRUE(recorder.texts.empty());
    } else {
      EXPECT_FALSE(session.has_value());
      ASSERT_EQ(recorder.texts.size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(recorder.texts[0])["error"]["code"], "unsupported_session");
      EXPECT_EQ(nlohmann::json::parse(recorder.texts[0])["error"]["message"],
                "Only manual turns are supported.");
    }
  }
}

// A TranscriptionCancelled failure is silent. A std::exception logs only its typeid name, never
// its message, so "secret client text" must not appear in stderr. Any other thrown value logs a
// bare line. Every case except cancellation sends the same generic server_error event.
TEST(RealtimeConnection, ReportDecodeFailureLogsTheRawTypeName) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string log;
    bool event;
  };
  const Case cases[] = {
      {"cancelled", std::make_exception_ptr(TranscriptionCancelled()), "", false},
      {"runtime error", std::make_exception_ptr(std::runtime_error("secret client text")),
       "realtime decode failed: St13runtime_error\n", true},
      {"invalid argument", std::make_exception_ptr(std::invalid_argument("x")),
       "realtime decode failed: St16invalid_argument\n", true},
      {"not a std::exception", std::make_exception_ptr(42), "realtime decode failed\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto connection = std::make_shared<TestConnection>(recorder.Function());
    testing::internal::CaptureStderr();
    connection->ReportDecodeFailure(c.error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    ASSERT_EQ(recorder.texts.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(nlohmann::json::parse(recorder.texts[0])["error"],
                nlohmann::json({{"type", "server_error"},
                                {"code", "transcription_failed"},
                                {"message", "Transcription failed."}}));
    }
  }
}

}  // namespace
}  // namespace qwen3_asr
