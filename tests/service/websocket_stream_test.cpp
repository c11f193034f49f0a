// The life of a websocket stream, in process on a small CivetWeb server: a route whose protocol
// echoes messages, or throws at the step its query names, and one whose upgrades wait at a gate.
#include "service/websocket_stream.h"

#include <civetweb.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/websocket_outbox.h"
#include "service/websocket_reader.h"
#include "tests/support/socket_table.h"
#include "tests/support/websocket_client.h"

namespace asr_service {
namespace {

using namespace std::chrono_literals;
using test_support::TcpConnection;
using test_support::TcpEndpoints;
using test_support::WebsocketClient;

constexpr int kText = 1;
constexpr int kBinary = 2;
constexpr int kClose = 8;
// The longest message the echo route takes.
constexpr std::uint64_t kLongestEcho = 1024;

// Echoes each text message of at most kLongestEcho bytes, refusing binary messages (1003) and
// longer ones (1009) at their head; greets the client on opening when asked; throws at the step
// `throw_at` names ("open", "admit", "receive", "close", "abandon").
class EchoProtocol : public WebsocketProtocol {
 public:
  explicit EchoProtocol(std::string throw_at, bool greet = false)
      : throw_at_(std::move(throw_at)), greet_(greet) {}
  void Open(WebsocketOutbox& outbox, int) override {
    outbox_ = &outbox;
    Step("open");
    if (greet_) outbox.Push(kText, "hello");
  }
  int Admit(int opcode, std::uint64_t message_bytes) override {
    Step("admit");
    if (opcode == kBinary) return SendStreamError(*outbox_, "text only", kCloseUnsupportedData);
    if (message_bytes > kLongestEcho) return SendStreamError(*outbox_, "too long", kCloseTooBig);
    return kKeepOpen;
  }
  int Receive(std::string message) override {
    Step("receive");
    outbox_->Push(kText, std::move(message));
    return kKeepOpen;
  }
  void Close() override { Step("close"); }
  void Abandon() override { Step("abandon"); }

 private:
  void Step(const char* name) const {
    if (throw_at_ == name) throw std::runtime_error(name);
  }
  const std::string throw_at_;
  const bool greet_;
  WebsocketOutbox* outbox_ = nullptr;
};

// Holds the upgrades that reach it until it is opened.
class Gate {
 public:
  // Called by an upgrade: waits until the gate opens (at most ten seconds).
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }
  // Whether an upgrade has arrived within `timeout`.
  bool AwaitArrival(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return arrived_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// A client frame with a zero mask, so its payload crosses the wire as given.
std::string UnmaskedFrame(int opcode, const std::string& payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  return frame + std::string(4, '\0') + payload;
}

class WebsocketStreams : public testing::Test {
 protected:
  void SetUp() override {
    mg_init_library(0);
    Listen("127.0.0.1");
  }
  void TearDown() override {
    if (server_ != nullptr) mg_stop(server_);
    SetWebsocketDeadlines(kWebsocketFramePause, kWebsocketIdleTimeout, kCloseWait);
  }
  // A server with both routes on a new port of `address`, in place of the one before.
  void Listen(const std::string& address) {
    if (server_ != nullptr) mg_stop(server_);
    const std::string listening = address + ":0";
    const char* options[] = {"listening_ports", listening.c_str(), "num_threads", "64", nullptr};
    mg_callbacks callbacks;
    std::memset(&callbacks, 0, sizeof(callbacks));
    server_ = mg_start(&callbacks, nullptr, options);
    ASSERT_NE(server_, nullptr);
    mg_server_port ports[1];
    ASSERT_EQ(mg_get_server_ports(server_, 1, ports), 1);
    port_ = ports[0].port;
    WebsocketRoute route;
    route.slots = &slots_;
    route.busy_detail = "too many test streams";
    route.failure_line = "test stream failed";
    route.make = [](const mg_connection* connection) {
      const char* query = mg_get_request_info(connection)->query_string;
      const std::string throw_at = query != nullptr ? query : "";
      if (throw_at == "make") throw std::runtime_error("make");
      return std::make_unique<EchoProtocol>(throw_at);
    };
    AddWebsocketRoute(server_, "/stream", route);
    route.make = [this](const mg_connection*) {
      gate_->Pass();
      return std::make_unique<EchoProtocol>("", /*greet=*/true);
    };
    AddWebsocketRoute(server_, "/held", std::move(route));
  }
  // Polls until no slot is held; false after five seconds.
  bool AwaitSlotsFree() const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (slots_.held() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return slots_.held() == 0;
  }

  SlotLimit slots_{16};
  std::unique_ptr<Gate> gate_ = std::make_unique<Gate>();
  mg_context* server_ = nullptr;
  int port_ = 0;
};

// Whichever step throws, the stream ends, its slot comes back, and all sixteen can open again.
TEST_F(WebsocketStreams, EveryStepThatThrowsGivesTheSlotBack) {
  struct Case {
    const char* step;
    std::optional<int> status;  // of the close frame; none when the upgrade is refused
  };
  const Case cases[] = {
      {"make", std::nullopt}, {"open", 1011}, {"admit", 1011}, {"receive", 1011},
      {"close", 1000},  // after the client's own close
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    for (int i = 0; i < 16; ++i) {
      WebsocketClient client(port_);
      const int upgrade = client.Upgrade(std::string("/stream?") + c.step);
      EXPECT_EQ(upgrade == 101, c.status.has_value());
      if (upgrade != 101) continue;
      client.SendText("hello");
      client.SendFrame(kClose, "");
      EXPECT_EQ(client.CloseStatus(5s), c.status);
    }
    EXPECT_TRUE(AwaitSlotsFree());
  }
  std::vector<std::unique_ptr<WebsocketClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<WebsocketClient>(port_));
    ASSERT_EQ(clients.back()->Upgrade("/stream"), 101);
  }
  for (auto& client : clients) {
    client->SendText("echo");
    EXPECT_EQ(client->ReadText(5s).value_or("(nothing)"), "echo");
  }
  EXPECT_EQ(slots_.held(), 16);
}

// Abandon runs on the outbox's writer thread when the peer stops reading: throwing there ends that
// stream like any other hook, and the server goes on.
TEST_F(WebsocketStreams, AbandonThatThrowsEndsOnlyItsStream) {
  std::vector<std::unique_ptr<WebsocketClient>> stalled;
  stalled.push_back(std::make_unique<WebsocketClient>(port_, /*receive_buffer_bytes=*/4096));
  ASSERT_EQ(stalled.back()->Upgrade("/stream?abandon"), 101);
  test_support::StallWithPings(stalled);
  EXPECT_TRUE(stalled.back()->socket().ClosedByPeer(5s));
  EXPECT_TRUE(AwaitSlotsFree());
  WebsocketClient client(port_);
  ASSERT_EQ(client.Upgrade("/stream"), 101);
  client.SendText("echo");
  EXPECT_EQ(client.ReadText(5s).value_or("(nothing)"), "echo");
}

// A client that upgrades and resets its connection before the stream has taken the socket leaves
// a socket whose peer getpeername no longer reports. Another connection from the same client
// address and port, made after the reset or already there to a second server address, is never
// served that stream: the upgrade is refused, and the other connection later upgrades as its own.
TEST_F(WebsocketStreams, AStreamNeverTakesASocketItCannotProveItsOwn) {
  struct Case {
    const char* name;
    const char* listening;     // the server's address
    const char* other_server;  // where the other connection goes
    bool other_first;          // it connects before the upgrade rather than after the reset
  };
  const Case cases[] = {
      {"a new connection after the reset", "127.0.0.1", "127.0.0.1", false},
      {"a connection to another address", "0.0.0.0", "127.0.0.2", true},
  };
  // Each case reports on its own: a failed assertion ends its case, not the test.
  const auto run = [this](const Case& c) {
    Listen(c.listening);
    gate_ = std::make_unique<Gate>();
    TcpConnection leaving(port_, TcpEndpoints{"127.0.0.1", "127.0.0.1", 0});
    const int client_port = leaving.local_port();
    const TcpEndpoints other_endpoints{c.other_server, "127.0.0.1", client_port};
    std::unique_ptr<WebsocketClient> other;
    if (c.other_first) other = std::make_unique<WebsocketClient>(port_, other_endpoints);
    ASSERT_TRUE(leaving.Send(test_support::UpgradeRequest("/held")));
    ASSERT_TRUE(gate_->AwaitArrival(5s));
    const std::string leaving_socket =
        test_support::TcpSocketInode("127.0.0.1", port_, "127.0.0.1", client_port);
    ASSERT_FALSE(leaving_socket.empty());
    leaving.Close(/*reset=*/true);
    if (!c.other_first) other = std::make_unique<WebsocketClient>(port_, other_endpoints);
    // The server must hold the other connection before the held upgrade looks for its socket.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const auto other_held = [&] {
      return test_support::HoldsSocket(
          getpid(), test_support::TcpSocketInode(c.other_server, port_, "127.0.0.1", client_port));
    };
    while (!other_held() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    gate_->Open();
    // The held upgrade greets its client at once if it takes a socket; nothing reaches the other.
    EXPECT_EQ(other->socket().ReceiveSome(1s), "");
    // Once the server has let the reset connection go, the other upgrades as its own.
    while (test_support::HoldsSocket(getpid(), leaving_socket) &&
           std::chrono::steady_clock::now() < deadline + 5s) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(other->Upgrade("/stream"), 101);
    other->SendText("mine");
    EXPECT_EQ(other->ReadText(5s).value_or("(nothing)"), "mine");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
    gate_->Open();  // an upgrade a failed case left waiting goes on
  }
}

// A frame refused at its head leaves its payload on the way; the stream skips it and ends as soon
// as the client answers the close, long before the close wait (a minute here) runs out. Each
// payload reads as the head of a frame of 2^62 bytes, which would swallow the client's close.
TEST_F(WebsocketStreams, ARefusedFrameEndsAsSoonAsTheClientAnswersTheClose) {
  SetWebsocketDeadlines(kWebsocketFramePause, kWebsocketIdleTimeout, 60s);
  const std::string huge_head("\x82\x7F\x40\0\0\0\0\0\0\0", 10);
  struct Case {
    const char* name;
    int opcode;
    std::string payload;
    int status;
  };
  const Case cases[] = {
      {"binary", kBinary, huge_head, 1003},
      {"too long", kText, huge_head + std::string(kLongestEcho, 'x'), 1009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebsocketClient client(port_);
    ASSERT_EQ(client.Upgrade("/stream"), 101);
    ASSERT_TRUE(client.socket().Send(UnmaskedFrame(c.opcode, c.payload)));
    EXPECT_EQ(client.CloseStatus(5s), c.status);
    client.SendFrame(kClose, std::string("\x03\xE8", 2));
    EXPECT_TRUE(client.socket().ClosedByPeer(10s));
  }
  EXPECT_TRUE(AwaitSlotsFree());
}

}  // namespace
}  // namespace asr_service
