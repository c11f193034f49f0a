// "/health" and "/v1/models", byte for byte.
#include <gtest/gtest.h>

#include "tests/service/fake_server_harness.h"
#include "tests/support/websocket_client.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using test_support::HttpExchange;
using test_support::HttpRequest;

// Builds the exact bytes expected for a JSON answer, with the Content-Length taken from the body;
// a 22-byte body gives "Content-Length: 22". Every expected answer closes the connection.
std::string JsonAnswer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// One fake server, named "fake-model", is shared by every test in the suite. It is started once
// and shut down at the end, where exit status 0 is expected. A test must leave no jobs behind,
// because later health answers expect empty request_states.
class HttpRoutes : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new FakeModelDir();
    server_ = StartFake(*model_, {"--model-name", "fake-model"}).release();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Shutdown(), 0);
    delete server_;
    delete model_;
  }
  // Sends `request` verbatim on a fresh connection and reads until the server closes or 10 seconds
  // pass, so the headers are compared along with the body.
  static std::string Raw(const std::string& request) {
    test_support::TcpConnection connection(server_->port());
    connection.Send(request);
    return connection.ReceiveAll(10s);
  }
  static FakeModelDir* model_;
  static test_support::ServerProcess* server_;
};

FakeModelDir* HttpRoutes::model_ = nullptr;
test_support::ServerProcess* HttpRoutes::server_ = nullptr;

// Neither route looks at the method, the query string, the body or a Host header.
TEST_F(HttpRoutes, AnswerAnyMethodExactly) {
  const std::string health = R"({"status":"healthy","running":true,"request_states":{}})";
  const std::string models = R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET /health", HttpRequest("GET", "/health"), JsonAnswer(200, "OK", health)},
      {"POST /health with a body", HttpRequest("POST", "/health", {}, "ignored"),
       JsonAnswer(200, "OK", health)},
      {"DELETE /health?x=1", HttpRequest("DELETE", "/health?x=1"), JsonAnswer(200, "OK", health)},
      {"GET /v1/models", HttpRequest("GET", "/v1/models"), JsonAnswer(200, "OK", models)},
      {"POST /v1/models", HttpRequest("POST", "/v1/models"), JsonAnswer(200, "OK", models)},
      {"DELETE /v1/models", HttpRequest("DELETE", "/v1/models"), JsonAnswer(200, "OK", models)},
      {"HTTP/1.0 without Host", "GET /v1/models HTTP/1.0\r\n\r\n", JsonAnswer(200, "OK", models)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Raw(c.request), c.answer);
  }
}

TEST_F(HttpRoutes, HealthCountsRunningAndQueuedJobs) {
  // Joined on every path, a failed assertion included. Each job is long enough for the
  // states to be seen on a busy machine.
  std::vector<std::jthread> clients;
  // After upload i is sent, the expected states are running 1 (i = 0), then queued 1 and running
  // 1, then queued 2 and running 1. Waiting for each state before the next upload fixes the order
  // in which jobs queue.
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([] { HttpExchange(server_->port(), Upload({{"sleep_ms", "1500", {}}})); });
    // Submitted one after another, so the first one runs and the others queue.
    ASSERT_TRUE(AwaitStates(server_->port(), i == 0
                                                 ? nlohmann::json{{"running", 1}}
                                                 : nlohmann::json{{"queued", i}, {"running", 1}}));
  }
  const auto answer = HttpExchange(server_->port(), HttpRequest("GET", "/health"));
  // Comparing the tail of the raw body also checks that "request_states" is the last key, with
  // "queued" before "running".
  EXPECT_EQ(answer.body.substr(answer.body.find("\"request_states\"")),
            R"("request_states":{"queued":2,"running":1}})");
  for (auto& client : clients) client.join();
  // The suite's later tests rely on the server being idle again.
  EXPECT_TRUE(AwaitStates(server_->port(), nlohmann::json::object()));
}

TEST_F(HttpRoutes, AnswersWhatNoRouteClaims) {
  const std::string not_found = JsonAnswer(404, "Not Found", R"({"detail":"Not Found"})");
  const std::string bad_upgrade =
      JsonAnswer(400, "Bad Request", R"({"detail":"bad websocket upgrade"})");
  const auto upgrade = [](const std::string& path, const std::string& extra) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           extra + "\r\n";
  };
  // A well-formed key of 24 base64 characters. The refused-key cases below vary its length, its
  // decoded size (28 characters ending in "=" decode to 20 bytes) or its alphabet.
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  // An upgrade is judged only on the realtime route. Anywhere else, or on that route without an
  // Upgrade header, the answer is 404, and a malformed upgrade on the route is 400.
  const Case cases[] = {
      {"unknown path", HttpRequest("GET", "/nothing"), not_found},
      {"root", HttpRequest("POST", "/", {}, "x"), not_found},
      {"below an exact route", HttpRequest("GET", "/health/more"), not_found},
      {"realtime without an upgrade", HttpRequest("GET", "/v1/realtime"), not_found},
      {"upgrade on a plain route", upgrade("/health", key + "Sec-WebSocket-Version: 13\r\n"),
       not_found},
      {"upgrade on an unknown path", upgrade("/nothing", key + "Sec-WebSocket-Version: 13\r\n"),
       not_found},
      {"upgrade without a key", upgrade("/v1/realtime", "Sec-WebSocket-Version: 13\r\n"),
       bad_upgrade},
      {"upgrade of another version", upgrade("/v1/realtime", key + "Sec-WebSocket-Version: 8\r\n"),
       bad_upgrade},
      {"upgrade without a version", upgrade("/v1/realtime", key), bad_upgrade},
      {"key of 70 characters",
       upgrade("/v1/realtime",
               "Sec-WebSocket-Key: " + std::string(70, 'A') + "\r\nSec-WebSocket-Version: 13\r\n"),
       bad_upgrade},
      {"key of 20 bytes",
       upgrade("/v1/realtime",
               "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\nSec-WebSocket-Version: 13\r\n"),
       bad_upgrade},
      {"key with a character outside base64",
       upgrade("/v1/realtime",
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ-=\r\nSec-WebSocket-Version: 13\r\n"),
       bad_upgrade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Raw(c.request), c.answer);
  }
  // The server keeps serving after all these malformed requests.
  EXPECT_EQ(HttpExchange(server_->port(), HttpRequest("GET", "/health")).status, 200);
}

// The fake_silent kind registers neither the transcription route nor the realtime upgrade, so both
// answer 404 while /health still answers.
TEST(HttpRoutesSilentKind, ServesNoTranscriptionsAndNoRealtime) {
  const FakeModelDir model;
  auto server = StartFake(model, {"--model-kind", "fake_silent"});
  EXPECT_EQ(HttpExchange(server->port(), Upload({})).body, R"({"detail":"Not Found"})");
  EXPECT_EQ(HttpExchange(server->port(), HttpRequest("GET", "/health")).status, 200);
  test_support::WebsocketClient client(server->port());
  EXPECT_EQ(client.Upgrade("/v1/realtime"), 404);
  EXPECT_EQ(server->Shutdown(), 0);
}

}  // namespace
}  // namespace service_test
