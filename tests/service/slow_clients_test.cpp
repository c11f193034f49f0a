// Clients that are slow, silent or greedy: short requests still answer at once, a request head
// has a deadline while a body may trickle, and uploads share a bounded amount of memory.
#include <gtest/gtest.h>

#include "tests/service/fake_server_harness.h"
#include "tests/support/websocket_client.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using test_support::FormPart;
using test_support::HttpExchange;
using test_support::ParseHttpResponse;
using test_support::TcpConnection;

const std::string kBusy = R"({"detail":"server busy"})";

// A transcription upload of `seconds` of tone with the given extra fields.
std::string ToneUpload(double seconds, const std::vector<FormPart>& fields = {}) {
  std::vector<FormPart> parts = {
      {"file", test_support::WavBytes(test_support::Tone(seconds)), "a.wav"}};
  parts.insert(parts.end(), fields.begin(), fields.end());
  return test_support::MultipartRequest("/v1/audio/transcriptions", parts);
}

TEST(SlowClients, IdleConnectionsNeitherDelayShortRoutesNorStay) {
  const FakeModelDir model;
  auto server = StartFake(model);
  const int port = server->port();

  // Every realtime session open, as long-lived clients hold them.
  std::vector<std::unique_ptr<test_support::WebsocketClient>> sessions;
  for (int i = 0; i < 16; ++i) {
    sessions.push_back(std::make_unique<test_support::WebsocketClient>(port));
    ASSERT_EQ(sessions.back()->Upgrade("/v1/realtime"), 101);
  }
  // More connections than the server once had threads, none of which completes its head.
  const auto idle = test_support::IncompleteRequests(port, 150);
  test_support::ExpectAnswerWithinASecond(port, "/health");
  test_support::ExpectAnswerWithinASecond(port, "/v1/models");

  // None of them keeps its connection: a head that is not complete soon is given up.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ASSERT_TRUE(idle[i]->ClosedByPeer(std::max(left, 0ms)));
  }
  // The sessions were not disturbed.
  for (auto& session : sessions) {
    ASSERT_TRUE(session->SendText(R"({"type":"echo","data":1})"));
    const auto text = session->ReadText(5s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(nlohmann::json::parse(*text)["data"], 1);
  }
  test_support::ExpectAnswerWithinASecond(port, "/health");
  EXPECT_EQ(server->Shutdown(), 0);
}

TEST(SlowClients, AnUploadMayPauseLongerThanAHeadMayTake) {
  const FakeModelDir model;
  auto server = StartFake(model);
  // The head at once, then the body in four pieces with pauses of 1.5 s each.
  const auto answer = test_support::TrickledExchange(server->port(), ToneUpload(1.0), 4, 1500ms);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"text":"fake transcript of 16000 samples"})");
  EXPECT_EQ(server->Shutdown(), 0);
}

// A one-second PCM16 upload holds its body (about 32 kB) and 64 kB of samples at its peak, then
// 64 kB of samples while its job waits or runs; the limit fits one such upload, not two.
TEST(UploadMemory, UploadsBeyondTheLimitAreAnsweredBusy) {
  const FakeModelDir model(nlohmann::json{{"upload_memory_bytes", 150000}});
  auto server = StartFake(model);
  const int port = server->port();

  struct Case {
    const char* name;
    double seconds;
    int status;
  };
  const Case alone[] = {
      {"fits", 1.0, 200},
      {"samples beyond the limit", 2.0, 503},  // 64 kB body, then 128 kB more for samples
      {"body beyond the limit", 5.0, 503},     // refused while the body arrives
  };
  for (const auto& c : alone) {
    SCOPED_TRACE(c.name);
    const auto answer = HttpExchange(port, ToneUpload(c.seconds));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(answer.body, kBusy);
    }
  }

  // A job that sleeps holds its samples' share; a second upload is refused until it is done.
  TcpConnection first(port);
  ASSERT_TRUE(first.Send(ToneUpload(1.0, {{"sleep_ms", "1500", {}}})));
  ASSERT_TRUE(AwaitStates(port, {{"running", 1}}));
  const auto refused = HttpExchange(port, ToneUpload(1.0));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, kBusy);
  EXPECT_EQ(ParseHttpResponse(first.ReceiveAll(20s)).status, 200);
  EXPECT_EQ(HttpExchange(port, ToneUpload(1.0)).status, 200);

  // Refusals give everything back: the same upload keeps fitting.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpExchange(port, ToneUpload(2.0)).status, 503);
  EXPECT_EQ(HttpExchange(port, ToneUpload(1.0)).status, 200);
  EXPECT_EQ(server->Shutdown(), 0);
}

}  // namespace
}  // namespace service_test
