// parakeet_httpd as a client sees it, on tiny Parakeet models whose joint always picks the same
// token: the JSON and streamed answers, the chunk_duration field, the command line, a failing
// load, the absent realtime route and a cancelled stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wav.h"
#include "models/parakeet/transcriber.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/parakeet_dir.h"
#include "tests/support/python.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FormPart;
using test_support::HttpExchange;

const std::string kProgram = PARAKEET_HTTPD;
const std::string kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: close\r\n\r\n";

// An upload of `seconds` of a tone with the given extra fields.
std::string Upload(const std::vector<FormPart>& fields, double seconds = 1.0) {
  std::vector<FormPart> parts = {
      {"file", test_support::WavBytes(test_support::Tone(seconds)), "a.wav"}};
  parts.insert(parts.end(), fields.begin(), fields.end());
  return test_support::MultipartRequest("/v1/audio/transcriptions", parts);
}

// The segments of " a." at every one of `frames` encoder frames, as the frame writes them.
nlohmann::ordered_json SentenceSegments(int frames) {
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (int k = 0; k < frames; ++k) {
    const double start = static_cast<double>(1280 * k) / 16000.0;
    segments.push_back({{"start", start},
                        {"end", start + 1280.0 / 16000.0},
                        {"speaker", ""},
                        {"text", " a."}});
  }
  return segments;
}

std::string SentenceText(int frames) {
  std::string text;
  for (int k = 0; k < frames; ++k) text += k == 0 ? "a." : " a.";
  return text;
}

// One server on a model that says " a." at every 80 ms frame: one second is 13 frames.
class ParakeetHttpd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    test_support::WriteConstantParakeetDir(dir_->path(), {}, /*token=*/1, /*duration_index=*/1);
    server_ = new test_support::ServerProcess(kProgram, {"--model-path", dir_->path().string()});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Shutdown(), 0);
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }
  static test_support::TempDir* dir_;
  static test_support::ServerProcess* server_;
};
test_support::TempDir* ParakeetHttpd::dir_ = nullptr;
test_support::ServerProcess* ParakeetHttpd::server_ = nullptr;

TEST_F(ParakeetHttpd, AnswersWithTextAndOneSegmentPerSentence) {
  const auto answer = HttpExchange(port(), Upload({}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  nlohmann::ordered_json expected;
  expected["text"] = SentenceText(13);
  expected["segments"] = SentenceSegments(13);
  EXPECT_EQ(answer.body, expected.dump());
}

TEST_F(ParakeetHttpd, StreamsOneEventWithGenerationMetadata) {
  const auto answer = HttpExchange(
      port(), Upload({{"stream", "true", {}}, {"include_generation_metadata", "1", {}}}));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.head, kSseHead);
  const std::string body = test_support::WithoutKeepAlives(answer.body);
  nlohmann::ordered_json event;
  event["type"] = "transcript.text.done";
  event["text"] = SentenceText(13);
  event["segments"] = SentenceSegments(13);
  event["generation_metadata"] = {
      {"generated_token_count", 13}, {"language", nullptr}, {"finish_reason", "stop"}};
  EXPECT_EQ(body, "data: " + event.dump() + "\n\ndata: [DONE]\n\n");
}

TEST_F(ParakeetHttpd, ChecksChunkDuration) {
  const std::string range =
      "chunk_duration must be 2 to 300 seconds, or 1199 or more for a whole recording";
  const std::string finite = "chunk_duration must be a finite number";
  struct Case {
    std::string value;
    std::string detail;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"1.99", range}, {"0", range},     {"-5", range},    {"300.5", range}, {"1198.99", range},
      {"abc", finite}, {"5s", finite},   {"inf", finite},  {"nan", finite},  {"1e39", finite},
      {"", ""},        {"2", ""},        {"300", ""},      {"1199", ""},     {"5000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto answer = HttpExchange(port(), Upload({{"chunk_duration", c.value, {}}}));
    if (c.detail.empty()) {
      ASSERT_EQ(answer.status, 200);
      EXPECT_EQ(json::parse(answer.body)["text"], SentenceText(13));
    } else {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, json({{"detail", c.detail}}).dump());
    }
  }
}

// On a 5-second upload the duration decides the windows: one whole window by default, 2 s
// windows every second, 3.3 s windows every 2.3 s. Windows starting between the model's 80 ms
// frames place the sentences elsewhere, so each answer must be the transcriber's own for the
// duration sent.
TEST_F(ParakeetHttpd, ChunkDurationReachesTheTranscriber) {
  const std::string wav = test_support::WavBytes(test_support::Tone(5.0));
  const auto samples = qwen3_asr::DecodeWav(wav);
  const parakeet::ParakeetTranscriber transcriber(dir_->path());
  const std::atomic<bool> never_cancelled{false};
  std::map<std::string, json> answers;
  for (const std::string value : {"", "2", "3.3", "1199"}) {
    SCOPED_TRACE(value);
    // The field is read in single precision.
    const double seconds = value.empty() ? 1200.0 : static_cast<double>(std::stof(value));
    const auto answer = HttpExchange(
        port(),
        test_support::MultipartRequest("/v1/audio/transcriptions",
                                       {{"file", wav, "a.wav"}, {"chunk_duration", value, {}}}));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto result = transcriber.Transcribe(samples, {seconds}, never_cancelled);
    const json segments = json::parse(qwen3_asr::SpeakerSegmentsJson(result.segments).dump());
    answers[value] = json::parse(answer.body);
    EXPECT_EQ(answers[value], json({{"text", result.text}, {"segments", segments}}));
  }
  EXPECT_NE(answers["2"], answers[""]);
  EXPECT_NE(answers["3.3"], answers[""]);
  EXPECT_NE(answers["2"], answers["3.3"]);
}

TEST_F(ParakeetHttpd, NamesItselfAndHasNoRealtimeRoute) {
  const auto models = HttpExchange(port(), test_support::HttpRequest("GET", "/v1/models"));
  ASSERT_EQ(models.status, 200);
  const std::string id = json::parse(models.body)["data"][0]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^tavu-parakeet-[0-9a-f]{12}$"))) << id;
  test_support::WebsocketClient client(port());
  EXPECT_EQ(client.Upgrade("/v1/realtime"), 404);
}

TEST_F(ParakeetHttpd, ServesTheOfficialOpenAiClient) {
  const std::filesystem::path wav =
      dir_->Write("client.wav", test_support::WavBytes(test_support::Tone(1.0)));
  const json seen = json::parse(test_support::RunPython(
      "tests/programs/openai_client.py", {std::to_string(port()), wav.string()}));
  EXPECT_EQ(seen["models"], json::array({server_->ready()["model_name"]}));
  EXPECT_EQ(seen["text"], SentenceText(13));
  EXPECT_EQ(seen["stream_text"], SentenceText(13));
  EXPECT_EQ(seen["refused"],
            json({{"status", 400},
                  {"body",
                   {{"detail",
                     "chunk_duration must be 2 to 300 seconds, or 1199 or more for a whole "
                     "recording"}}}}));
}

TEST(ParakeetHttpdCommandLine, RefusesOtherKindsAndOptions) {
  test_support::TempDir dir;
  test_support::WriteParakeetDir(dir.path(), test_support::ParakeetFixture{});
  const std::string model = dir.path().string();
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--model-path", model, "--chunk-duration", "5"}, "unknown argument --chunk-duration"},
      {{"--model-path", model, "--model-kind", "cohere_stt"},
       "only --model-kind parakeet is served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test_support::ChildProcess child(kProgram, c.arguments);
    ASSERT_EQ(child.Wait(10s), 2);
    EXPECT_EQ(child.RestOfStderr(), kProgram + ": " + c.message + "\n");
    EXPECT_EQ(child.RestOfStdout(), "");
  }
}

TEST(ParakeetHttpdCommandLine, RefusesAHostThatIsNotADottedAddressBeforeLoading) {
  // No model folder: the host is refused before any load is tried.
  test_support::ChildProcess child(kProgram,
                                   {"--model-path", "/nonexistent", "--host", "127.0.0.256"});
  ASSERT_EQ(child.Wait(10s), 1);
  EXPECT_EQ(child.RestOfStderr(), "cannot listen on 127.0.0.256:0\n");
  EXPECT_EQ(child.RestOfStdout(), "");
}

TEST(ParakeetHttpdCommandLine, AnUnsupportedCheckpointFailsTheLoad) {
  test_support::TempDir dir;
  json config = test_support::ParakeetConfigJson({});
  config["decoding"]["model_type"] = "rnnt";
  test_support::WriteParakeetDir(dir.path(), config, test_support::ParakeetTensors({}));
  test_support::ChildProcess child(kProgram,
                                   {"--model-path", dir.path().string(), "--supervised"});
  ASSERT_EQ(child.Wait(20s), 1);
  EXPECT_EQ(child.RestOfStdout(),
            R"({"event":"failed","reason":"model load failed: only the per-feature, )"
            R"(dw-striding, rel_pos Parakeet TDT checkpoint is supported"})"
            "\n");
}

TEST(ParakeetHttpdCancellation, AClientLeavingAStreamFreesTheWorker) {
  // The joint picks the blank with duration 0: every frame costs max_symbols steps, so ten
  // seconds (125 frames) keep the worker busy for a long time while two samples take a moment.
  test_support::TempDir dir;
  test_support::ParakeetFixture fixture;
  fixture.max_symbols = 2000;
  test_support::WriteConstantParakeetDir(dir.path(), fixture, /*token=*/4, /*duration_index=*/0);
  test_support::ServerProcess server(kProgram, {"--model-path", dir.path().string()});
  {
    test_support::TcpConnection client(server.port());
    client.Send(Upload({{"stream", "1", {}}}, /*seconds=*/10.0));
    EXPECT_EQ(client.ReceiveExactly(kSseHead.size(), 5s), kSseHead);
    ASSERT_TRUE(test_support::AwaitRequestStates(server.port(), {{"running", 1}}));
  }
  // The first keep-alive after the close fails; the job sees its flag before its next step.
  EXPECT_TRUE(test_support::AwaitRequestStates(server.port(), json::object(), 3s));
  const std::string two_samples = test_support::MultipartRequest(
      "/v1/audio/transcriptions",
      {{"file", test_support::WavBytes(std::vector<float>(2, 0.0f)), "a.wav"}});
  const auto answer = HttpExchange(server.port(), two_samples);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"text":""})");
  EXPECT_EQ(server.Shutdown(), 0);
}

}  // namespace
