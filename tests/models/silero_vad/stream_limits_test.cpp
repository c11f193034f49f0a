// The voice-activity stream under hostile clients, black-box through qwen3_asr_httpd with the
// silero_vad kind: upgrades with keys the server cannot take, a frame announced far beyond the
// limit, and peers that stop reading. Every client is on loopback and every wait is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/websocket_client.h"

namespace silero_vad {
namespace {

using namespace std::chrono_literals;
using test_support::WebsocketClient;

constexpr int kBinary = 2;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Resident memory of a process, from /proc.
std::size_t ResidentBytes(pid_t pid) {
  std::istringstream status(test_support::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class StreamLimits : public testing::Test {
 protected:
  void SetUp() override {
    // Every chunk has probability 0.5, whatever the audio.
    test_support::WriteConstantSileroVadDir(dir_.path(), /*final_bias=*/0.0f);
    server_ = std::make_unique<test_support::ServerProcess>(
        QWEN3_ASR_HTTPD, std::vector<std::string>{"--model-kind", "silero_vad", "--model-path",
                                                  dir_.path().string()});
  }
  int port() const { return server_->port(); }
  bool AwaitStreams(int streams) {
    return test_support::AwaitRequestStates(port(), {{"running", 0}, {"streams", streams}}, 10s);
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::ServerProcess> server_;
};

// A key longer than the server library can take is refused before the upgrade, so it holds no
// stream slot: sixteen of them (the number of slots) leave room for a good upgrade.
TEST_F(StreamLimits, KeysTheLibraryCannotTakeHoldNoSlot) {
  const std::string request =
      "GET /v1/vad/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: " +
      std::string(70, 'A') + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    test_support::TcpConnection connection(port());
    connection.Send(request);
    const auto answer = test_support::ParseHttpResponse(connection.ReceiveAll(10s));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"detail":"bad websocket upgrade"})");
  }
  WebsocketClient good(port());
  EXPECT_EQ(good.Upgrade("/v1/vad/stream"), 101);
  EXPECT_TRUE(AwaitStreams(1));
}

// A frame announced as 1 GiB is refused at its head: the error comes without any of its payload,
// the socket closes, and the 64 MiB sent after the head never reach the server's memory.
TEST_F(StreamLimits, FrameAnnouncedBeyondTheLimitIsRefusedUnread) {
  const pid_t pid = server_->process().pid();
  {
    // A stream served once first, so the measure below sees nothing that serving a stream
    // keeps for the life of the process.
    WebsocketClient warm(port());
    ASSERT_EQ(warm.Upgrade("/v1/vad/stream"), 101);
    warm.SendFrame(kBinary, std::string(2048, '\0'));
    ASSERT_EQ(warm.ReadText().value_or("(nothing)"), R"({"probability":0.5})");
  }
  ASSERT_TRUE(AwaitStreams(0));
  const std::size_t before = ResidentBytes(pid);

  WebsocketClient client(port());
  ASSERT_EQ(client.Upgrade("/v1/vad/stream"), 101);
  // FIN and binary, masked, a 64-bit length of 2^30, and the mask.
  const std::string head = {'\x82', '\xFF', 0, 0, 0, 0, '\x40', 0, 0, 0, 1, 2, 3, 4};
  ASSERT_TRUE(client.socket().Send(head));
  EXPECT_EQ(client.ReadText().value_or("(nothing)"),
            R"({"error":"Audio must be binary messages of at most 30 s."})");
  client.socket().SetSendTimeout(5s);
  const std::string piece(kMiB, 'x');
  for (int i = 0; i < 64 && client.socket().Send(piece); ++i) {
  }
  EXPECT_LT(ResidentBytes(pid), before + 16 * kMiB);
  EXPECT_EQ(client.CloseStatus(), 1009);
  EXPECT_TRUE(AwaitStreams(0));
}

// Sixteen peers send pings and never read the pongs. Once a peer's replies pass the
// outbox limit the server gives up on it without waiting on its socket, so its slot is free
// again and a new stream opens within seconds.
TEST_F(StreamLimits, StalledReadersAreLetGo) {
  std::vector<std::unique_ptr<WebsocketClient>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<WebsocketClient>(port(), /*receive_buffer_bytes=*/4096));
    ASSERT_EQ(stalled.back()->Upgrade("/v1/vad/stream"), 101);
  }
  ASSERT_TRUE(AwaitStreams(16));
  test_support::StallWithPings(stalled);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (status != 101 && std::chrono::steady_clock::now() < deadline) {
    WebsocketClient fresh(port());
    status = fresh.Upgrade("/v1/vad/stream");
    if (status != 101) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 101);
  EXPECT_TRUE(AwaitStreams(0));
  for (auto& client : stalled) EXPECT_TRUE(client->socket().ClosedByPeer(5s));
}

}  // namespace
}  // namespace silero_vad
