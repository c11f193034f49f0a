// The "/v1/realtime" websocket bridge, through the fake server's echo session.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "tests/service/fake_server_harness.h"
#include "tests/support/realtime_events.h"
#include "tests/support/socket_table.h"
#include "tests/support/websocket_client.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using test_support::WebsocketClient;

constexpr int kText = 1;
constexpr int kBinary = 2;
constexpr int kContinuation = 0;
constexpr int kClose = 8;
constexpr int kPing = 9;
constexpr int kPong = 10;

// The error event of a message that is not a usable event.
nlohmann::json InvalidJson() {
  return nlohmann::json::parse(
      R"({"type":"error","error":{"type":"invalid_request_error","code":"invalid_json",)"
      R"("message":"Events must be JSON."}})");
}

class RealtimeBridge : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new FakeModelDir();
    server_ = StartFake(*model_).release();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Shutdown(), 0);
    delete server_;
    delete model_;
  }
  static int port() { return server_->port(); }
  // A new session; sessions an earlier test left may take a moment to give their slots back.
  static std::unique_ptr<WebsocketClient> Open() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      auto client = std::make_unique<WebsocketClient>(port());
      const int status = client->Upgrade("/v1/realtime");
      if (status == 503 && std::chrono::steady_clock::now() < deadline) continue;
      EXPECT_EQ(status, 101);
      return client;
    }
  }
  // The next server event as JSON, its "event_index" checked and its id removed; "(nothing)"
  // when none comes within `wait`.
  static nlohmann::json NextEvent(WebsocketClient& client, int index,
                                  std::chrono::milliseconds wait = 10s) {
    const auto text = client.ReadText(wait);
    if (!text) return "(nothing)";
    auto event = nlohmann::ordered_json::parse(*text);
    EXPECT_TRUE(std::regex_match(event.value("event_id", ""), std::regex("evt_[0-9a-f]{32}")));
    EXPECT_EQ(event.value("event_index", 0), index) << *text;
    EXPECT_EQ(std::prev(event.end()).key(), "event_index");
    event.erase("event_id");
    event.erase("event_index");
    return nlohmann::json::parse(event.dump());
  }
  // The next line the server logs, or "" when none comes within `wait`.
  static std::string NextLogLine(std::chrono::milliseconds wait = 2s) {
    return server_->process().ReadStderrLine(wait).value_or("");
  }
  static int Cancelled() { return Health(port()).value("cancelled", 0); }
  static FakeModelDir* model_;
  static test_support::ServerProcess* server_;
};

FakeModelDir* RealtimeBridge::model_ = nullptr;
test_support::ServerProcess* RealtimeBridge::server_ = nullptr;

TEST_F(RealtimeBridge, EchoesEventsWithIdsAndIndexes) {
  auto client = Open();
  client->SendText(R"({"type":"echo","data":"hi"})");
  EXPECT_EQ(NextEvent(*client, 1), nlohmann::json({{"type", "echo"}, {"data", "hi"}}));
  // Through a worker job: the completion callback sends on the worker thread.
  client->SendText(R"({"type":"echo.worker","data":[1,2]})");
  EXPECT_EQ(NextEvent(*client, 2), nlohmann::json({{"type", "echo.worker"}, {"data", {1, 2}}}));
  client->SendText(R"({"type":"nope"})");
  EXPECT_EQ(NextEvent(*client, 3),
            nlohmann::json::parse(R"({"type":"error","error":{"type":"invalid_request_error",)"
                                  R"("code":"invalid_event","message":"Unknown event type."}})"));
  // A second socket numbers its own events.
  auto other = Open();
  other->SendText(R"({"type":"echo","data":null})");
  EXPECT_EQ(NextEvent(*other, 1), nlohmann::json({{"type", "echo"}, {"data", nullptr}}));
}

TEST_F(RealtimeBridge, JoinsFragmentsAndReadsBinaryMessages) {
  auto client = Open();
  client->SendFrame(kText, R"({"type":"ec)", /*fin=*/false);
  client->SendFrame(kContinuation, R"(ho","data":"jo)", /*fin=*/false);
  // A ping between fragments is answered without disturbing the message.
  client->SendFrame(kPing, "mid");
  client->SendFrame(kContinuation, R"(ined"})", /*fin=*/true);
  const auto pong = client->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, "mid");
  EXPECT_EQ(NextEvent(*client, 1), nlohmann::json({{"type", "echo"}, {"data", "joined"}}));
  client->SendFrame(kBinary, R"({"type":"echo","data":"binary"})");
  EXPECT_EQ(NextEvent(*client, 2), nlohmann::json({{"type", "echo"}, {"data", "binary"}}));
}

TEST_F(RealtimeBridge, AnswersPingsOnceAndIgnoresPongs) {
  auto client = Open();
  client->SendFrame(kPing, "abc");
  client->SendFrame(kPong, "unasked");
  client->SendFrame(kPing, "");
  client->SendText(R"({"type":"echo","data":1})");
  const auto first = client->ReadFrame();
  const auto second = client->ReadFrame();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->opcode, kPong);
  EXPECT_EQ(first->payload, "abc");
  EXPECT_EQ(second->opcode, kPong);
  EXPECT_EQ(second->payload, "");
  EXPECT_EQ(NextEvent(*client, 1), nlohmann::json({{"type", "echo"}, {"data", 1}}));
}

// Sixteen peers (the session cap) send pings and never read the pongs. Each is let go once
// its pongs pass the outbox limit, without waiting on its stalled socket, so a new session opens
// within seconds.
TEST_F(RealtimeBridge, LetsGoOfPeersThatStopReading) {
  std::vector<std::unique_ptr<WebsocketClient>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<WebsocketClient>(port(), /*receive_buffer_bytes=*/4096));
    ASSERT_EQ(stalled.back()->Upgrade("/v1/realtime"), 101);
  }
  test_support::StallWithPings(stalled);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::unique_ptr<WebsocketClient> other;
  while (other == nullptr && std::chrono::steady_clock::now() < deadline) {
    auto client = std::make_unique<WebsocketClient>(port());
    if (client->Upgrade("/v1/realtime") == 101) other = std::move(client);
  }
  ASSERT_NE(other, nullptr);
  other->SendText(R"({"type":"echo","data":"still here"})");
  EXPECT_EQ(NextEvent(*other, 1), nlohmann::json({{"type", "echo"}, {"data", "still here"}}));
  for (auto& client : stalled) EXPECT_TRUE(client->socket().ClosedByPeer(5s));
}

TEST_F(RealtimeBridge, UnparsableMessagesGetAnErrorAndKeepTheSocket) {
  auto client = Open();
  const char* messages[] = {"not json", "", "{\"type\":", "{\"a\":\"\xFF\"}", "{} {}"};
  int index = 0;
  for (const char* message : messages) {
    SCOPED_TRACE(message);
    client->SendText(message);
    EXPECT_EQ(NextEvent(*client, ++index), InvalidJson());
  }
  client->SendText(R"({"type":"echo","data":"still open"})");
  EXPECT_EQ(NextEvent(*client, ++index),
            nlohmann::json({{"type", "echo"}, {"data", "still open"}}));
}

TEST_F(RealtimeBridge, RefusesDeeplyNestedMessages) {
  const auto nested = [](int depth) {
    return R"({"type":"echo","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto client = Open();
  client->SendText(nested(32));
  const auto echoed = NextEvent(*client, 1);
  EXPECT_EQ(echoed["type"], "echo");
  EXPECT_EQ(echoed.dump(), nlohmann::json::parse(nested(32)).dump());
  for (int depth : {100, 1000000}) {
    SCOPED_TRACE(depth);
    client->SendText(nested(depth));
    EXPECT_EQ(NextEvent(*client, depth == 100 ? 2 : 3), InvalidJson());
  }
}

// The largest messages of the smallest values are refused as soon as they have arrived, and the
// session goes on.
TEST_F(RealtimeBridge, RefusesEventsOfTooManyValuesAtOnce) {
  auto client = Open();
  int index = 0;
  for (const char* item : {"{}", "0"}) {
    SCOPED_TRACE(item);
    ASSERT_TRUE(client->SendText(test_support::ArrayEventWithin(item, 16 << 20)));
    ASSERT_EQ(NextEvent(*client, ++index, 1s), InvalidJson());
  }
  client->SendText(R"({"type":"echo","data":"still open"})");
  EXPECT_EQ(NextEvent(*client, ++index),
            nlohmann::json({{"type", "echo"}, {"data", "still open"}}));
}

// Every end of a session is a close frame with the status that fits it, after the last event.
TEST_F(RealtimeBridge, ClosesTheSocket) {
  struct Case {
    const char* name;
    std::string message;
    int opcode;
    std::optional<nlohmann::json> last_event;
    int status;
    std::string log;
  };
  const Case cases[] = {
      {"array", "[1,2]", kText, std::nullopt, 1008, ""},
      {"string", "\"echo\"", kText, std::nullopt, 1008, ""},
      {"null", "null", kText, std::nullopt, 1008, ""},
      {"session finished", R"({"type":"done"})", kText, nlohmann::json{{"type", "done"}}, 1000,
       ""},
      {"session throws", R"({"type":"throw"})", kText, std::nullopt, 1011,
       "realtime session failed: St13runtime_error"},
      {"empty close frame", "", kClose, std::nullopt, 1000, ""},
      {"close frame with a status", std::string("\x10\xE1" "bye"), kClose, std::nullopt, 4321, ""},
      {"close frame with a status no peer may send", "\x03\xED", kClose, std::nullopt, 1002, ""},
      {"close frame of one byte", "\x03", kClose, std::nullopt, 1002, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Open();
    client->SendFrame(c.opcode, c.message);
    if (c.last_event) {
      EXPECT_EQ(NextEvent(*client, 1), *c.last_event);
    }
    EXPECT_EQ(client->CloseStatus(), c.status);
    // The server closes the connection once the client answers, or a second after.
    if (c.opcode != kClose) client->SendFrame(kClose, "\x03\xE8");
    EXPECT_TRUE(client->socket().ClosedByPeer(5s));
    EXPECT_EQ(NextLogLine(c.log.empty() ? 200ms : 2s), c.log);
  }
}

TEST_F(RealtimeBridge, SessionPiecesReportBadInput) {
  auto client = Open();
  client->SendText(R"({"type":"audio","audio":"/38AAACA"})");
  EXPECT_EQ(NextEvent(*client, 1), nlohmann::json({{"type", "audio"}, {"samples", 3}}));
  client->SendText(R"({"type":"audio","audio":"AAAA"})");
  EXPECT_EQ(NextEvent(*client, 2)["error"]["code"], "invalid_audio");
  client->SendText(R"({"type":"session.update","session":{"turn_detection":{"type":"x"}}})");
  EXPECT_EQ(NextEvent(*client, 3)["error"]["code"], "unsupported_session");
  client->SendText(R"({"type":"decode","fail":true})");
  EXPECT_EQ(NextEvent(*client, 4),
            nlohmann::json::parse(
                R"({"type":"error","error":{"type":"server_error",)"
                R"("code":"transcription_failed","message":"Transcription failed."}})"));
  EXPECT_EQ(NextLogLine(), "realtime decode failed: St13runtime_error");
}

TEST_F(RealtimeBridge, ClosingTheSocketCancelsItsDecodes) {
  const int before = Cancelled();
  auto client = Open();
  client->SendText(R"({"type":"decode","sleep_ms":20000})");
  client->SendText(R"({"type":"decode","sleep_ms":20000})");
  nlohmann::json busy = {{"running", 1}, {"queued", 1}};
  if (before > 0) busy["cancelled"] = before;
  ASSERT_TRUE(AwaitStates(port(), busy));
  client->SendFrame(kClose, "");
  EXPECT_TRUE(client->ClosedByServer());
  // The running decode sees the flag; the queued one fails without running. Neither sends.
  EXPECT_TRUE(AwaitStates(port(), {{"cancelled", before + 1}}, 3s));
  EXPECT_EQ(NextLogLine(200ms), "");
}

TEST_F(RealtimeBridge, CapsMessageSize) {
  {
    SCOPED_TRACE("16 MiB exactly, in two fragments");
    auto client = Open();
    client->SendFrame(kText, std::string(8 << 20, ' '), /*fin=*/false);
    client->SendFrame(kContinuation, std::string(8 << 20, 'x'), /*fin=*/true);
    EXPECT_EQ(NextEvent(*client, 1), InvalidJson());
  }
  {
    SCOPED_TRACE("one byte more");
    auto client = Open();
    client->SendFrame(kText, std::string(8 << 20, ' '), /*fin=*/false);
    client->SendFrame(kContinuation, std::string((8 << 20) + 1, 'x'), /*fin=*/true);
    EXPECT_EQ(client->CloseStatus(), 1009);
  }
  {
    SCOPED_TRACE("announced as 1 GiB: closed at the head, before any of the payload");
    auto client = Open();
    // FIN and text, masked, a 64-bit length of 2^30, and the mask.
    const std::string head = {'\x81', '\xFF', 0, 0, 0, 0, '\x40', 0, 0, 0, 1, 2, 3, 4};
    ASSERT_TRUE(client->socket().Send(head));
    EXPECT_EQ(client->CloseStatus(), 1009);
  }
}

TEST_F(RealtimeBridge, RefusesUpgradesBeyondTheSessionCap) {
  std::vector<std::unique_ptr<WebsocketClient>> sessions;
  int accepted = 0;
  std::string refusal;
  // Sessions an earlier test ended may hold their slots a moment longer: counted again then.
  const auto settle = std::chrono::steady_clock::now() + 5s;
  while (accepted < 64) {
    auto client = std::make_unique<WebsocketClient>(port());
    std::string response;
    const int status = client->Upgrade("/v1/realtime", &response);
    if (status != 101) {
      refusal = response + client->socket().ReceiveAll(5s);
      if (accepted < 16 && std::chrono::steady_clock::now() < settle) {
        sessions.clear();
        accepted = 0;
        std::this_thread::sleep_for(100ms);
        continue;
      }
      break;
    }
    ++accepted;
    sessions.push_back(std::move(client));
  }
  EXPECT_EQ(accepted, 16);
  const auto answer = test_support::ParseHttpResponse(refusal);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"detail":"too many realtime sessions"})");
  EXPECT_EQ(test_support::HttpExchange(port(), test_support::HttpRequest("GET", "/health")).status,
            200);
  // Every open session still works, and a closed one frees its slot.
  for (auto& session : sessions) session->SendText(R"({"type":"echo","data":0})");
  for (auto& session : sessions) EXPECT_TRUE(session->ReadText().has_value());
  sessions.back()->SendFrame(kClose, "");
  EXPECT_TRUE(sessions.back()->ClosedByServer());
  sessions.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (status != 101 && std::chrono::steady_clock::now() < deadline) {
    auto client = std::make_unique<WebsocketClient>(port());
    status = client->Upgrade("/v1/realtime");
    if (status == 101) sessions.push_back(std::move(client));
  }
  EXPECT_EQ(status, 101);
}

// A frame that stops arriving, and a connection that falls silent between messages, are given up
// at their deadlines (shortened here, one at a time), so sixteen of them (the session cap) cannot
// keep a new session out.
TEST(RealtimeStreams, StalledFramesAndSilentPeersAreGivenUp) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool whole_message;  // a whole message, then silence; else part of a frame, then silence
    int status;
  };
  const Case cases[] = {
      {"part of a frame", {"--websocket-frame-pause-ms", "200"}, false, 1008},
      {"silence between messages", {"--websocket-idle-ms", "200"}, true, 1001},
  };
  const FakeModelDir model;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartFake(model, c.arguments);
    std::vector<std::unique_ptr<WebsocketClient>> clients;
    for (int i = 0; i < 16; ++i) {
      clients.push_back(std::make_unique<WebsocketClient>(server->port()));
      ASSERT_EQ(clients.back()->Upgrade("/v1/realtime"), 101);
      if (c.whole_message) {
        clients.back()->SendText(R"({"type":"echo","data":0})");
        ASSERT_TRUE(clients.back()->ReadText().has_value());
      } else {
        // Text, 100 bytes announced, the mask and 10 of the bytes; even-numbered clients stop
        // after the first byte of the head.
        const std::string part = i % 2 == 0 ? std::string("\x81")
                                            : std::string("\x81\xE4" "abcd") + std::string(10, 'x');
        ASSERT_TRUE(clients.back()->socket().Send(part));
      }
    }
    for (auto& client : clients) {
      EXPECT_EQ(client->CloseStatus(), c.status);
      EXPECT_TRUE(client->socket().ClosedByPeer(10s));
    }
    WebsocketClient fresh(server->port());
    ASSERT_EQ(fresh.Upgrade("/v1/realtime"), 101);
    fresh.SendText(R"({"type":"echo","data":"in"})");
    EXPECT_EQ(nlohmann::json::parse(fresh.ReadText().value_or("{}"))["data"], "in");
    EXPECT_EQ(server->Shutdown(), 0);
  }
}

// Control frames are at most 125 bytes and never fragmented: anything else ends the stream with
// 1002, unanswered.
TEST_F(RealtimeBridge, RefusesControlFramesTheProtocolForbids) {
  struct Case {
    const char* name;
    int opcode;
    std::string payload;
    bool fin;
  };
  const Case cases[] = {
      {"126-byte ping", kPing, std::string(126, 'p'), true},
      {"fragmented ping", kPing, "p", false},
      {"126-byte close", kClose, std::string(126, 'c'), true},
      {"reserved control opcode", 11, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Open();
    client->SendFrame(c.opcode, c.payload, c.fin);
    const auto frame = client->ReadFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->opcode, kClose);
    EXPECT_EQ(frame->payload, "\x03\xEA");  // 1002
    client->SendFrame(kClose, "\x03\xEA");
    EXPECT_TRUE(client->socket().ClosedByPeer(5s));
  }
  // A 125-byte ping is still answered.
  auto client = Open();
  client->SendFrame(kPing, std::string(125, 'p'));
  const auto pong = client->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(pong->payload, std::string(125, 'p'));
}

// Sends numbered echoes and expects exactly those back, numbered by this stream's session alone.
void ExpectOwnEchoes(WebsocketClient& client, const std::string& name, int first_index) {
  constexpr int kEvents = 20;
  for (int i = 0; i < kEvents; ++i) {
    client.SendText(nlohmann::json({{"type", "echo"}, {"data", name + std::to_string(i)}}).dump());
  }
  for (int i = 0; i < kEvents; ++i) {
    const auto text = client.ReadText(5s);
    ASSERT_TRUE(text.has_value()) << name << i;
    const auto event = nlohmann::json::parse(*text);
    EXPECT_EQ(event["data"], name + std::to_string(i));
    EXPECT_EQ(event["event_index"], first_index + i);
  }
}

// The server process has accepted the TCP connection from `peer_port` on 127.0.0.1 to
// 127.0.0.2:`port`.
bool ServerAcceptedFrom(pid_t server, int port, int peer_port) {
  return test_support::HoldsSocket(
      server, test_support::TcpSocketInode("127.0.0.2", port, "127.0.0.1", peer_port));
}

// Two connections from one peer address and port to two addresses of a server listening on all
// of them. A stream claims its socket when its upgrade is accepted, so a second connection made
// after that finds its own; two connections that both exist before either upgrade cannot be told
// apart, and the upgrade is refused (503, its slot free) rather than served on a socket that may
// be the other's.
TEST(RealtimeStreams, ConnectionsFromOnePeerPortToTwoAddressesNeverCross) {
  const FakeModelDir model;
  auto server = StartFake(model, {"--host", "0.0.0.0"});
  {
    SCOPED_TRACE("the second connects after the first's upgrade");
    WebsocketClient first(server->port(), test_support::TcpEndpoints{"127.0.0.1", "127.0.0.1", 0});
    ASSERT_EQ(first.Upgrade("/v1/realtime"), 101);
    WebsocketClient second(server->port(), test_support::TcpEndpoints{"127.0.0.2", "127.0.0.1",
                                                                      first.socket().local_port()});
    ASSERT_EQ(second.Upgrade("/v1/realtime"), 101);
    ExpectOwnEchoes(first, "first ", 1);
    ExpectOwnEchoes(second, "second ", 1);
    ExpectOwnEchoes(first, "first again ", 21);
  }
  {
    SCOPED_TRACE("both connect before either upgrades");
    WebsocketClient first(server->port(), test_support::TcpEndpoints{"127.0.0.1", "127.0.0.1", 0});
    WebsocketClient second(server->port(), test_support::TcpEndpoints{"127.0.0.2", "127.0.0.1",
                                                                      first.socket().local_port()});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!ServerAcceptedFrom(server->process().pid(), server->port(),
                               first.socket().local_port()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    std::string response;
    EXPECT_EQ(first.Upgrade("/v1/realtime", &response), 503);
    response += first.socket().ReceiveAll(5s);  // the body may follow the head
    EXPECT_TRUE(first.socket().ended());          // and the connection is closed
    EXPECT_EQ(
        test_support::ParseHttpResponse(response).body,
        R"({"detail":"another connection has or may have the same client address and port"})");
    EXPECT_EQ(
        server->process().ReadStderrLine(5s).value_or(""),
        "websocket refused: another connection has or may have the same server port and peer");
    // The refused upgrade holds no slot: sixteen others open.
    std::vector<std::unique_ptr<WebsocketClient>> others;
    for (int i = 0; i < 16; ++i) {
      others.push_back(std::make_unique<WebsocketClient>(server->port()));
      EXPECT_EQ(others.back()->Upgrade("/v1/realtime"), 101);
    }
  }
  EXPECT_EQ(server->Shutdown(), 0);
}

}  // namespace
}  // namespace service_test

namespace service_test {
namespace {

// Sixteen sessions (the cap) each send the largest message of numbers at once, on a server of
// their own so that its resident peak is theirs: it holds their messages (16 MiB each) and a few
// hundred KB more apiece, not a document of their millions of values.
TEST(RealtimeBridgeMemory, LargeEventsOfManyValuesKeepTheServerSmall) {
  FakeModelDir model;
  auto server = StartFake(model);
  std::vector<std::unique_ptr<test_support::WebsocketClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<test_support::WebsocketClient>(server->port()));
    ASSERT_EQ(clients.back()->Upgrade("/v1/realtime"), 101);
  }
  const std::string event = test_support::ArrayEventWithin("0", 16 << 20);
  const std::int64_t before = server->process().ResidentBytes();
  server->process().ResetResidentPeak();
  std::vector<std::thread> senders;
  for (auto& client : clients) {
    senders.emplace_back([&client, &event] { client->SendText(event); });
  }
  for (auto& sender : senders) sender.join();
  for (auto& client : clients) {
    const auto text = client->ReadText(30s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(nlohmann::json::parse(*text)["error"]["code"], "invalid_json");
  }
  EXPECT_LT(server->process().ResidentPeakBytes() - before, std::int64_t{400} << 20);
  EXPECT_EQ(server->Shutdown(), 0);
}

}  // namespace
}  // namespace service_test
