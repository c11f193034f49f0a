// Hundreds of realtime sessions against one qwen3_asr_httpd: appends, commits and endings
// interleaved across clients, some of which vanish mid-decode. The server must neither crash
// nor hang, and must stop cleanly afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/programs/qwen3_asr_httpd_harness.h"
#include "tests/support/http_client.h"
#include "tests/support/realtime_audio.h"
#include "tests/support/websocket_client.h"

namespace httpd_test {
namespace {

using namespace std::chrono_literals;
using test_support::WebsocketClient;

constexpr int kClients = 4;
constexpr int kSessionsPerClient = 75;
constexpr int kClose = 8;

enum class Ending { kDone, kVanish, kCloseFrame, kHangUp };

struct Tally {
  std::atomic<int> completed{0};
  std::atomic<int> failures{0};
  std::atomic<int> transcribed{0};  // segment events with text, from sessions that finished
};

// An upgraded realtime socket, retried while every session slot is taken (sockets of vanished
// clients are released as soon as the server notices them).
std::unique_ptr<WebsocketClient> Connect(int port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto client = std::make_unique<WebsocketClient>(port);
    const int status = client->Upgrade("/v1/realtime");
    if (status == 101) return client;
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

void RunSession(int port, int index, Tally& tally) {
  std::mt19937 random(static_cast<std::uint32_t>(index));
  auto client = Connect(port);
  if (client == nullptr) {
    ++tally.failures;
    return;
  }
  // Most sessions stay silent, which costs the worker nothing; one in eight is loud and so
  // starts partial and final decodes.
  const bool loud = index % 8 == 0;
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int step = 0; step < steps; ++step) {
    const std::size_t count = 400 + random() % 1200;
    const auto samples = loud ? SquareWave(count) : std::vector<float>(count, 0.0f);
    client->SendText(nlohmann::json{{"type", "input_audio_buffer.append"},
                                    {"audio", test_support::Pcm16Base64(samples)}}
                         .dump());
    if (random() % 3 == 0) client->SendText(R"({"type":"input_audio_buffer.commit"})");
  }
  switch (static_cast<Ending>(random() % 4)) {
    case Ending::kDone: {
      client->SendText(R"({"type":"transcription.done"})");
      std::string last;
      while (auto frame = client->ReadFrame(30s)) {
        if (frame->opcode == kClose) break;
        last = frame->payload;
        if (last.find(kText) != std::string::npos) ++tally.transcribed;
      }
      const auto event = nlohmann::json::parse(last, nullptr, /*allow_exceptions=*/false);
      if (event.is_object() && event.value("type", "") == "transcription.completed") {
        ++tally.completed;
      } else {
        ++tally.failures;
      }
      break;
    }
    case Ending::kVanish:
      client->socket().Close(/*reset=*/true);
      break;
    case Ending::kCloseFrame:
      client->SendFrame(kClose, "");
      client->socket().Close();
      break;
    case Ending::kHangUp:
      client->socket().Close();
      break;
  }
}

TEST(Qwen3AsrHttpdStress, HundredsOfSessionsEndWithoutDeadlockOrCrash) {
  const ModelDir model;
  auto server = Start(model, {"--first-decode-ms", "20", "--decode-interval-ms", "40",
                              "--max-segment-seconds", "0.1"});
  const int port = server->port();
  Tally tally;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int s = 0; s < kSessionsPerClient; ++s)
        RunSession(port, c * kSessionsPerClient + s, tally);
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(tally.failures.load(), 0);
  EXPECT_GT(tally.completed.load(), kClients * kSessionsPerClient / 8);
  EXPECT_GT(tally.transcribed.load(), 0);

  // Every decode has ended: none is stuck in the queue.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  nlohmann::json states;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto health =
        test_support::HttpExchange(port, test_support::HttpRequest("GET", "/health"));
    ASSERT_EQ(health.status, 200);
    states = nlohmann::json::parse(health.body)["request_states"];
    if (states.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(states, nlohmann::json::object());
  EXPECT_EQ(server->Shutdown(), 0);
  EXPECT_EQ(server->process().RestOfStderr(), "");
}

}  // namespace
}  // namespace httpd_test
