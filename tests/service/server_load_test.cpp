// A server under pressure from every side still answers "/health" and stops cleanly.
#include <gtest/gtest.h>

#include "tests/service/fake_server_harness.h"
#include "tests/support/websocket_client.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using test_support::HttpExchange;
using test_support::HttpRequest;
using test_support::TcpConnection;
using test_support::WebsocketClient;

// "/health" answers 200 within `limit`.
void ExpectHealthy(int port, std::chrono::milliseconds limit = 2s) {
  const auto asked = std::chrono::steady_clock::now();
  const auto answer = HttpExchange(port, HttpRequest("GET", "/health"), limit);
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, limit);
}

TEST(ServerLoad, SlowUploadsWebsocketsBigBodiesAndAStalledPeer) {
  const FakeModelDir model;
  auto server = StartFake(model);
  const int port = server->port();

  // A peer that reads nothing while its session sends megabytes from the worker thread.
  WebsocketClient stalled(port, /*receive_buffer_bytes=*/4096);
  ASSERT_EQ(stalled.Upgrade("/v1/realtime"), 101);
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(stalled.SendText(R"({"type":"echo.worker","bytes":1048576})"));
  }

  // Every other session slot taken by a reading client.
  std::vector<std::unique_ptr<WebsocketClient>> sessions;
  for (int i = 0; i < 15; ++i) {
    sessions.push_back(std::make_unique<WebsocketClient>(port));
    ASSERT_EQ(sessions.back()->Upgrade("/v1/realtime"), 101);
  }

  // 64 uploads that stop halfway through their body: those beyond the request cap are refused
  // at once, the others hold their threads.
  const std::string upload = Upload({{"sleep_ms", "10", {}}});
  const std::size_t half = upload.find("\r\n\r\n") + (upload.size() - upload.find("\r\n\r\n")) / 2;
  std::vector<std::unique_ptr<TcpConnection>> uploads;
  for (int i = 0; i < 64; ++i) {
    uploads.push_back(std::make_unique<TcpConnection>(port));
    ASSERT_TRUE(uploads.back()->Send(upload.substr(0, half)));
  }
  // The refused ones are answered and closed; the held ones hear nothing.
  std::vector<std::string> received(uploads.size());
  const auto count_closed = [&] {
    int closed = 0;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      if (!uploads[i]->ended()) received[i] += uploads[i]->ReceiveSome(1ms);
      closed += uploads[i]->ended() ? 1 : 0;
    }
    return closed;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (count_closed() < 24 && std::chrono::steady_clock::now() < deadline) {
  }
  std::this_thread::sleep_for(200ms);
  count_closed();
  int busy = 0;
  std::vector<TcpConnection*> held;
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    if (uploads[i]->ended()) {
      const auto answer = test_support::ParseHttpResponse(received[i]);
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.body, R"({"detail":"server busy"})");
      ++busy;
    } else {
      EXPECT_EQ(received[i], "");
      held.push_back(uploads[i].get());
    }
  }
  EXPECT_EQ(busy, 24);
  ExpectHealthy(port);

  // The worker is not held up by the stalled peer: a job submitted now runs at once.
  for (auto& session : sessions) session->SendText(R"({"type":"echo.worker","data":"quick"})");
  for (auto& session : sessions) {
    const auto text = session->ReadText(5s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(nlohmann::json::parse(*text)["data"], "quick");
  }
  ExpectHealthy(port);

  // The held uploads finish and are answered.
  for (auto* connection : held) ASSERT_TRUE(connection->Send(upload.substr(half)));
  for (auto* connection : held) {
    EXPECT_EQ(test_support::ParseHttpResponse(connection->ReceiveAll(20s)).status, 200);
  }
  ExpectHealthy(port);

  {
    SCOPED_TRACE("a body over the cap");
    TcpConnection client(port);
    client.Send(
        "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\n"
        "Content-Length: 300000000\r\n\r\n");
    client.Send(std::string(1 << 20, 'a'));
    const auto answer = test_support::ParseHttpResponse(client.ReceiveAll(5s));
    EXPECT_EQ(answer.status, 413);
  }
  ExpectHealthy(port);

  // The stalled peer's session stopped sending when its queue overflowed: its next message closes
  // the socket, and reading now it gets at most the echoes written before. How many of those
  // reach it depends on how far the server's writer got before the close (on a loaded machine,
  // none), so only the upper bound and the order are certain.
  ASSERT_TRUE(stalled.SendText(R"({"type":"echo","data":"late"})"));
  int echoes = 0;
  while (const auto frame = stalled.ReadFrame(5s)) {
    if (frame->opcode != 1) break;
    const auto event = nlohmann::json::parse(frame->payload);
    EXPECT_EQ(event["type"], "echo.worker");
    EXPECT_EQ(event["event_index"], ++echoes);
  }
  EXPECT_LT(echoes, 24);
  EXPECT_TRUE(stalled.socket().ended());

  EXPECT_EQ(server->Shutdown(5s), 0);
  EXPECT_EQ(server->process().RestOfStdout(), "{\"event\":\"stopped\"}\n");
  EXPECT_EQ(server->process().RestOfStderr(), "");
}

}  // namespace
}  // namespace service_test
