// The voice-activity server with slow and silent clients, black-box through qwen3_asr_httpd with
// the silero_vad kind: every stream open and many connections that never complete a request leave
// "/health" and "/v1/models" answering at once, and an upload that pauses longer than a request
// head may take still gets its answer. Loopback only, every wait bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/websocket_client.h"

namespace silero_vad {
namespace {

using namespace std::chrono_literals;

TEST(SlowClients, ShortRoutesAnswerAndSlowUploadsFinish) {
  test_support::TempDir dir;
  // Speech everywhere, whatever the audio: an upload's answer is its whole length.
  test_support::WriteConstantSileroVadDir(dir.path(), /*final_bias=*/20.0f);
  test_support::ServerProcess server(
      QWEN3_ASR_HTTPD, {"--model-kind", "silero_vad", "--model-path", dir.path().string()});
  const int port = server.port();

  std::vector<std::unique_ptr<test_support::WebsocketClient>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(std::make_unique<test_support::WebsocketClient>(port));
    ASSERT_EQ(streams.back()->Upgrade("/v1/vad/stream"), 101);
  }
  const auto idle = test_support::IncompleteRequests(port, 150);
  test_support::ExpectAnswerWithinASecond(port, "/health");
  test_support::ExpectAnswerWithinASecond(port, "/v1/models");

  // Four pieces of body with 1.5 s before each: longer than a head may take, far shorter than a
  // body may pause.
  const auto request = test_support::MultipartRequest(
      "/v1/vad/speech_timestamps",
      {{"file", test_support::WavBytes(test_support::Tone(1.0)), "a.wav"}});
  const auto answer = test_support::TrickledExchange(port, request, 4, 1500ms);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"sample_rate":16000,"timestamps":[{"start":0,"end":16000}]})");
  EXPECT_EQ(server.Shutdown(), 0);
}

}  // namespace
}  // namespace silero_vad
