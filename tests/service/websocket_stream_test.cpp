// The life of a websocket stream, in process on a small CivetWeb server: a route whose protocol
// echoes messages, or throws at the step its query names.
#include "service/websocket_stream.h"

#include <civetweb.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/websocket_outbox.h"
#include "service/websocket_reader.h"
#include "tests/support/websocket_client.h"

namespace asr_service {
namespace {

using namespace std::chrono_literals;
using test_support::WebsocketClient;

constexpr int kText = 1;
constexpr int kClose = 8;

// Echoes each message; throws at the step `throw_at` names ("open", "admit", "receive", "close",
// "abandon").
class EchoProtocol : public WebsocketProtocol {
 public:
  explicit EchoProtocol(std::string throw_at) : throw_at_(std::move(throw_at)) {}
  void Open(WebsocketOutbox& outbox, int) override {
    outbox_ = &outbox;
    Step("open");
  }
  int Admit(int, std::uint64_t) override {
    Step("admit");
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
  WebsocketOutbox* outbox_ = nullptr;
};

class WebsocketStreams : public testing::Test {
 protected:
  void SetUp() override {
    mg_init_library(0);
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "64", nullptr};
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
    AddWebsocketRoute(server_, "/stream", std::move(route));
  }
  void TearDown() override {
    if (server_ != nullptr) mg_stop(server_);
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

}  // namespace
}  // namespace asr_service
