// nemotron_asr_httpd as a client sees it, on a tiny Nemotron model whose joint says "a" once at
// every 80 ms encoder frame: uploads and their one form field, realtime sessions through a stock
// websocket client (a whole script, the refusals, the session cap, a peer that stops reading, a
// shutdown during a commit) and the command line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/nemotron_dir.h"
#include "tests/support/python.h"
#include "tests/support/realtime_audio.h"
#include "tests/support/realtime_flood.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FormPart;
using test_support::HttpExchange;

const std::string kProgram = NEMOTRON_ASR_HTTPD;
const std::string kClient = "tests/programs/nemotron_realtime_client.py";

// Steps of 14 frames by default; "a" at every decoded frame.
void WriteModel(const std::filesystem::path& dir) {
  test_support::NemotronFixture fixture;
  fixture.max_symbols = 1;
  fixture.right_context = 13;
  test_support::WriteForcedNemotron(dir, fixture, /*id=*/4);
}

std::string Upload(const std::vector<FormPart>& fields, double seconds = 1.0) {
  std::vector<FormPart> parts = {
      {"file", test_support::WavBytes(test_support::Tone(seconds)), "a.wav"}};
  parts.insert(parts.end(), fields.begin(), fields.end());
  return test_support::MultipartRequest("/v1/audio/transcriptions", parts);
}

// `frames` times "a" as one sentence from 0 s, one frame of 80 ms per token; its end is compared
// with a tolerance by ExpectSegments.
json Sentence(int frames) {
  return json::array(
      {{{"start", 0.0}, {"end", frames * 0.08}, {"speaker", ""}, {"text", std::string(frames, 'a')}}});
}

// Checks the segments against Sentence, the end within 1e-9 s, and replaces them by it, so the
// rest of the value can be compared exactly.
void ExpectSegments(json& holder, int frames) {
  ASSERT_TRUE(holder.contains("segments")) << holder.dump();
  const json expected = Sentence(frames);
  json& segments = holder["segments"];
  ASSERT_EQ(segments.size(), 1u) << segments.dump();
  EXPECT_NEAR(segments[0]["end"].get<double>(), expected[0]["end"].get<double>(), 1e-9);
  segments[0]["end"] = expected[0]["end"];
  EXPECT_EQ(segments, expected);
}

// The events a client script printed; each server event's "event_index" counts from 1 and its
// "event_id" has the "evt_" form, and both are removed.
std::vector<json> ClientEvents(const std::string& output) {
  std::vector<json> events;
  int index = 0;
  for (const std::string& line : test_support::Lines(output)) {
    json event = json::parse(line);
    if (event.contains("event_index")) {
      EXPECT_EQ(event["event_index"], ++index);
      EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(),
                                   std::regex("^evt_[0-9a-f]{32}$")));
      event.erase("event_index");
      event.erase("event_id");
    }
    events.push_back(std::move(event));
  }
  return events;
}

json Error(const std::string& code, const std::string& message) {
  return {{"type", "error"},
          {"error", {{"type", "invalid_request_error"}, {"code", code}, {"message", message}}}};
}

// One server for the suite; a test that shuts it down leaves the next one a new server.
class NemotronHttpd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    WriteModel(dir_->path());
  }
  void SetUp() override {
    if (server_ == nullptr) {
      server_ = new test_support::ServerProcess(kProgram, {"--model-path", dir_->path().string()});
    }
  }
  static void ShutDown() {
    EXPECT_EQ(server_->Shutdown(), 0);
    EXPECT_EQ(server_->process().RestOfStdout(), "{\"event\":\"stopped\"}\n");
    delete server_;
    server_ = nullptr;
  }
  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Shutdown(), 0);
    }
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }
  static inline test_support::TempDir* dir_ = nullptr;
  static inline test_support::ServerProcess* server_ = nullptr;
};

TEST_F(NemotronHttpd, IsReadyUnderItsKindName) {
  EXPECT_EQ(server_->ready()["event"], "ready");
  const auto models = HttpExchange(port(), test_support::HttpRequest("GET", "/v1/models"));
  ASSERT_EQ(models.status, 200);
  const std::string id = json::parse(models.body)["data"][0]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^tavu-nemotron_asr-[0-9a-f]{12}$"))) << id;
}

// One second: one short step of all 14 frames. The language comes back as sent; a "chunk_frames"
// field is not read (0 would be refused by the stream).
TEST_F(NemotronHttpd, UploadsTakeOnlyTheLanguage) {
  struct Case {
    const char* name;
    std::vector<FormPart> fields;
    json language;
  };
  const std::vector<Case> cases = {
      {"no language", {}, nullptr},
      {"empty language", {{"language", "", {}}}, ""},
      {"unknown language", {{"language", "de", {}}}, "de"},
      {"known language and a step size", {{"language", "de-DE", {}}, {"chunk_frames", "1", {}}},
       "de-DE"},
      {"a step size of none", {{"chunk_frames", "0", {}}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = HttpExchange(port(), Upload(c.fields));
    ASSERT_EQ(plain.status, 200) << plain.body;
    json body = json::parse(plain.body);
    ExpectSegments(body, 14);
    EXPECT_EQ(plain.body.rfind(R"({"text":")" + std::string(14, 'a') + R"(","segments":[)", 0), 0u)
        << plain.body;

    std::vector<FormPart> fields = c.fields;
    fields.push_back({"stream", "true", {}});
    fields.push_back({"include_generation_metadata", "1", {}});
    const auto streamed = HttpExchange(port(), Upload(fields));
    ASSERT_EQ(streamed.status, 200);
    std::string text = streamed.body;
    while (text.rfind(":\n\n", 0) == 0) text.erase(0, 3);
    const std::string tail = "\n\ndata: [DONE]\n\n";
    ASSERT_EQ(text.rfind("data: ", 0), 0u) << text;
    ASSERT_GT(text.size(), tail.size());
    ASSERT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    json event = json::parse(text.substr(6, text.size() - 6 - tail.size()));
    ExpectSegments(event, 14);
    EXPECT_EQ(event, json({{"type", "transcript.text.done"},
                           {"text", std::string(14, 'a')},
                           {"segments", Sentence(14)},
                           {"generation_metadata",
                            {{"generated_token_count", 14},
                             {"language", c.language},
                             {"finish_reason", "stop"}}}}));
  }
}

// Steps of 160 ms (2 frames): 0.5 s holds 49 whole mel frames, 3 steps; 1 s holds 99, 6 steps;
// the commit finishes the second with one short step, 14 frames in all.
TEST_F(NemotronHttpd, RunsARealtimeSession) {
  std::vector<json> events = ClientEvents(test_support::RunPython(kClient, {"session", std::to_string(port())}));
  ASSERT_EQ(events.size(), 6u);
  ExpectSegments(events[3], 14);
  ExpectSegments(events[4], 14);
  const std::string text(14, 'a');
  auto partial = [](int frames) {
    return json{{"type", "transcription.segment"},
                {"segment_id", 0},
                {"text", std::string(frames, 'a')},
                {"is_final", false}};
  };
  EXPECT_EQ(events, (std::vector<json>{
                        {{"type", "transcription_session.updated"}},
                        partial(6),
                        partial(12),
                        {{"type", "transcription.segment"},
                         {"segment_id", 0},
                         {"text", text},
                         {"is_final", true},
                         {"segments", Sentence(14)}},
                        {{"type", "transcription.completed"}, {"text", text}, {"segments", Sentence(14)}},
                        {{"closed", true}}}));
}

TEST_F(NemotronHttpd, RefusesWhatItCannotUse) {
  const json unknown = Error("invalid_event", "Unknown event type.");
  EXPECT_EQ(ClientEvents(test_support::RunPython(kClient, {"errors", std::to_string(port())})),
            (std::vector<json>{
                Error("invalid_json", "Events must be JSON."),
                Error("unsupported_session", "Only manual turns are supported."),
                Error("invalid_audio", "Audio must be base64 PCM16."),
                unknown,
                unknown,
                {{"type", "transcription.segment"},
                 {"segment_id", 0},
                 {"text", ""},
                 {"is_final", true},
                 {"segments", json::array()}},
                {{"type", "transcription.completed"}, {"text", ""}, {"segments", json::array()}},
                {{"closed", true}}}));
}

TEST_F(NemotronHttpd, RefusesTheSeventeenthSession) {
  const auto lines =
      test_support::Lines(test_support::RunPython(kClient, {"crowd", std::to_string(port())}));
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(json::parse(lines[0]), json({{"refused", 503}}));
  EXPECT_EQ(json::parse(lines[1]), json({{"health", 200}}));
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(json::parse(lines[i])["type"], "transcription_session.updated") << lines[i];
  }
}

// A peer that never reads while its session answers each of its many events (about 150 bytes
// each) and sends partials from the worker: its socket fills up and the server's writer for it
// waits, and meanwhile the other sessions, "/health" and the shutdown go on as before.
TEST_F(NemotronHttpd, APeerThatStopsReadingHoldsUpNoOne) {
  test_support::WebsocketClient stalled(port(), /*receive_buffer_bytes=*/4096);
  ASSERT_EQ(stalled.Upgrade("/v1/realtime"), 101);
  const std::string append =
      json({{"type", "input_audio_buffer.append"},
            {"audio", test_support::Pcm16Base64(std::vector<float>(1280, 0.01f))}})
          .dump();
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  // Once the server has given up on the peer it reads no more from it, and a write may block
  // until the shutdown resets the connection.
  std::thread flood([&] {
    bool open = stalled.SendText(R"({"type":"session.update","session":{"chunk_ms":80}})");
    while (open && !stop) {
      open = stalled.SendText(append);
      for (int k = 0; open && k < 400; ++k, ++sent) open = stalled.SendText(R"({"type":"x"})");
    }
  });
  // The server answers a few thousand events a second: within a second its answers are far more
  // than the peer's socket buffers hold.
  while (sent < 100000) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(1s);

  const auto lines =
      test_support::Lines(test_support::RunPython(kClient, {"three", std::to_string(port())}));
  const json done = {{"done", std::string(14, 'a')}};
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(json::parse(lines[i]), done);
  EXPECT_EQ(json::parse(lines[3]), json({{"health", 200}}));
  stop = true;
  ShutDown();
  flood.join();
}

// Clients that send audio far faster than it is decoded (minutes of it a second): the server
// reads from them only as their decodes make room, so its memory stops growing once their
// backlogs are full, while "/health" and other sessions are served. Once they vanish (their
// partial events then fail) their decodes stop, the server is idle and every slot is free again.
TEST_F(NemotronHttpd, FloodingClientsAreHeldBackWhileOthersAreServed) {
  const std::string append =
      json({{"type", "input_audio_buffer.append"},
            {"audio", test_support::Pcm16Base64(test_support::Tone(10.0))}})
          .dump();
  const std::int64_t growth =
      test_support::ResidentGrowthUnderFlood(server_->process(), port(), append, [&] {
        const auto lines = test_support::Lines(
            test_support::RunPython(kClient, {"three", std::to_string(port())}));
        ASSERT_EQ(lines.size(), 4u);
        for (int i = 0; i < 3; ++i) {
          EXPECT_EQ(json::parse(lines[i]), json({{"done", std::string(14, 'a')}}));
        }
        EXPECT_EQ(json::parse(lines[3]), json({{"health", 200}}));
      });
  EXPECT_LT(growth, std::int64_t{120} << 20);
  EXPECT_TRUE(test_support::AwaitIdle(port(), 10s));
  EXPECT_EQ(test_support::OpenRealtimeSessions(port(), 16), 16);
  ShutDown();
}

// A session whose joint only ever says blank sends nothing while its audio is decoded, so no
// failed write can tell the server that its client has gone. Its client sends appends of six
// minutes, twice the backlog, so the server holds the session back inside the first append
// (reading nothing), and then vanishes, with a reset or with a close whose end of stream waits
// behind the unread appends: the departure is noticed at once and the rest of that append is
// never decoded.
TEST(NemotronHttpdDeparture, AHeldBackSessionWhoseClientVanishesGoesIdle) {
  test_support::TempDir dir;
  test_support::NemotronFixture fixture;
  fixture.right_context = 0;  // steps of one frame: the slowest decode
  const int blank = static_cast<int>(fixture.vocabulary.size());
  test_support::WriteForcedNemotron(dir.path(), fixture, blank);
  test_support::ServerProcess server(kProgram, {"--model-path", dir.path().string()});
  const std::string append =
      json({{"type", "input_audio_buffer.append"},
            {"audio", test_support::Pcm16Base64(test_support::Tone(360.0))}})
          .dump();
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    {
      test_support::RealtimeFlood flood(server.port(), append);
      // Held back, the server reads nothing, and once the socket buffers between are full the
      // client's sends stall.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      long last = -1;
      while (std::chrono::steady_clock::now() < deadline) {
        const long sent = flood.sent();
        if (sent >= 1 && sent == last) break;
        last = sent;
        std::this_thread::sleep_for(300ms);
      }
      ASSERT_TRUE(test_support::AwaitRequestStates(server.port(), {{"running", 1}}, 5s));
      flood.Vanish(reset);
    }
    // The decode running at the departure may still end.
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(test_support::CpuSecondsDuring(server.process(), 1s), 0.2);
    EXPECT_EQ(test_support::HealthRequestStates(server.port()), json::object());
  }
  EXPECT_EQ(server.Shutdown(), 0);
}

// Two minutes at steps of one frame keep the worker busy while the commit waits for them.
TEST_F(NemotronHttpd, ShutsDownDuringACommit) {
  test_support::ChildProcess client(PROJECT_PYTHON,
                                    {std::string(PROJECT_SOURCE_DIR) + "/" + kClient, "hold",
                                     std::to_string(port())});
  const auto committed = client.ReadStdoutLine(60s);
  ASSERT_TRUE(committed.has_value()) << client.RestOfStderr();
  EXPECT_EQ(json::parse(*committed), json({{"committed", true}}));
  // The audio may still be on its way when the client says it has sent the commit.
  EXPECT_TRUE(test_support::AwaitRequestStates(port(), {{"running", 1}}, 20s));
  ShutDown();
  EXPECT_EQ(client.Wait(30s), 0) << client.RestOfStderr();
}

// With frames of 800 s no step of a session is a whole frame: the first append fails the
// session, which is logged once and closed.
TEST(NemotronHttpdSlowClock, AStepOfNoWholeFrameClosesTheSocket) {
  test_support::TempDir dir;
  test_support::NemotronFixture fixture;
  test_support::WriteForcedNemotron(dir.path(), fixture, /*id=*/4, test_support::SlowNemotronClock());
  test_support::ServerProcess server(kProgram, {"--model-path", dir.path().string()});
  EXPECT_EQ(ClientEvents(test_support::RunPython(kClient, {"zero", std::to_string(server.port())})),
            (std::vector<json>{{{"type", "transcription_session.updated"}}, {{"closed", true}}}));
  EXPECT_EQ(server.Shutdown(), 0);
  EXPECT_EQ(server.process().RestOfStderr(), "realtime session failed: St16invalid_argument\n");
}

TEST(NemotronHttpdCommandLine, ServesOnlyItsKindAndNoStepOption) {
  test_support::TempDir dir;
  WriteModel(dir.path());
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--model-kind", "parakeet"}, "only --model-kind nemotron_asr is served"},
      {{"--chunk-frames", "4"}, "unknown argument --chunk-frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments = {"--model-path", dir.path().string()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    test_support::ChildProcess child(kProgram, arguments);
    child.CloseStdin();
    ASSERT_EQ(child.Wait(10s), 2);
    EXPECT_EQ(child.RestOfStderr(), kProgram + ": " + c.message + "\n");
  }
  test_support::ServerProcess named(
      kProgram, {"--model-path", dir.path().string(), "--model-kind", "nemotron_asr"});
  EXPECT_EQ(named.Shutdown(), 0);
}

}  // namespace
