// moss_stt_diarize_httpd as a client sees it, on the deterministic MOSS model: the answer with
// its segments, the form fields, a failing job, realtime sessions at the frame's limits, a stop
// in the middle of a flush and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tokenizer.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/moss_dir.h"
#include "tests/support/python.h"
#include "tests/support/realtime_flood.h"
#include "tests/support/realtime_audio.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FormPart;
using test_support::HttpExchange;
using test_support::WebsocketClient;

const std::string kProgram = MOSS_STT_DIARIZE_HTTPD;

// The tagged answer with an end of text after " hello": with the stop it ends there.
const std::map<std::string, std::string> kSuccessors = {
    {"Ċ", "[0.00]"},          {"[0.00]", "[S01]"},       {"[S01]", "Ġhello"},
    {"Ġhello", "<|endoftext|>"}, {"<|endoftext|>", "Ġworld"}, {"Ġworld", "[1.20]"},
    {"[1.20]", "[1.5]"},      {"[1.5]", "[S02]"},        {"[S02]", "Ġhi"},
    {"Ġhi", "Ġthere"},        {"Ġthere", "[2.00]"},
    // Reached only from a prompt ending in "a": "b" and "a" for ever.
    {"a", "b"},               {"b", "a"}};
const std::string kWhole =
    R"({"text":"[0.00][S01] hello world[1.20][1.5][S02] hi there[2.00]","segments":[)"
    R"({"start":0.0,"end":1.2,"speaker":"S01","text":"hello world"},)"
    R"({"start":1.5,"end":2.0,"speaker":"S02","text":"hi there"}]})";
const std::string kStopped =
    R"({"text":"[0.00][S01] hello","segments":[)"
    R"({"start":0.0,"end":2.0,"speaker":"","text":"[0.00][S01] hello"}]})";

// The answer of `tokens` tokens of the "b", "a" loop: no segment but the fallback.
std::string Looped(std::size_t tokens) {
  std::string text;
  for (std::size_t i = 0; i < tokens; ++i) text += i % 2 == 0 ? 'b' : 'a';
  nlohmann::ordered_json segment = {{"start", 0.0}, {"end", 2.0}, {"speaker", ""}, {"text", text}};
  nlohmann::ordered_json answer = {{"text", text},
                                   {"segments", nlohmann::ordered_json::array({segment})}};
  return answer.dump();
}

std::string Upload(const std::vector<FormPart>& fields, std::vector<float> samples) {
  std::vector<FormPart> parts = {{"file", test_support::WavBytes(samples), "a.wav"}};
  parts.insert(parts.end(), fields.begin(), fields.end());
  return test_support::MultipartRequest("/v1/audio/transcriptions", parts);
}

std::string Upload(const std::vector<FormPart>& fields) {
  return Upload(fields, test_support::Tone(2.0));
}

class MossHttpd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    test_support::WriteDeterministicMoss(dir_->path(), kSuccessors);
    server_ = new test_support::ServerProcess(kProgram, {"--model-path", dir_->path().string()});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Shutdown(), 0);
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }
  static inline test_support::TempDir* dir_ = nullptr;
  static inline test_support::ServerProcess* server_ = nullptr;
};

TEST_F(MossHttpd, AnswersWithTaggedTextAndSegments) {
  const auto answer = HttpExchange(port(), Upload({}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, kWhole);
}

TEST_F(MossHttpd, ReadsItsFormFields) {
  const std::string two_pads = "prompt must carry at most one <|audio_pad|> placeholder";
  const std::string integer = "max_new_tokens must be an integer";
  struct Case {
    const char* name;
    std::vector<FormPart> fields;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"two placeholders", {{"prompt", "<|audio_pad|> and <|audio_pad|>", {}}}, 400,
       json({{"detail", two_pads}}).dump()},
      {"two placeholders and a bad budget",
       {{"prompt", "<|audio_pad|><|audio_pad|>", {}}, {"max_new_tokens", "x", {}}}, 400,
       json({{"detail", two_pads}}).dump()},
      {"negative budget", {{"max_new_tokens", "-1", {}}}, 400,
       json({{"detail", "max_new_tokens must not be negative"}}).dump()},
      {"budget with letters", {{"max_new_tokens", "12abc", {}}}, 400,
       json({{"detail", integer}}).dump()},
      {"budget beyond int", {{"max_new_tokens", "99999999999", {}}}, 400,
       json({{"detail", integer}}).dump()},
      {"budget above the context", {{"max_new_tokens", "65537", {}}}, 400,
       json({{"detail", "max_new_tokens must be at most 65536"}}).dump()},
      {"budget 0 is automatic", {{"max_new_tokens", "0", {}}}, 200, kWhole},
      {"budget", {{"max_new_tokens", "2", {}}}, 200,
       R"({"text":"[0.00][S01]","segments":[{"start":0.0,"end":2.0,"speaker":"","text":"[0.00][S01]"}]})"},
      {"empty prompt is the default", {{"prompt", "", {}}}, 200, kWhole},
      {"language ignored", {{"language", "fr", {}}}, 200, kWhole},
      {"stop on true", {{"stop_at_end_of_text", "true", {}}}, 200, kStopped},
      {"stop on 1", {{"stop_at_end_of_text", "1", {}}}, 200, kStopped},
      {"stop on yes", {{"stop_at_end_of_text", "yes", {}}}, 200, kStopped},
      {"stop on ON", {{"stop_at_end_of_text", " ON ", {}}}, 200, kStopped},
      {"no stop on other text", {{"stop_at_end_of_text", "stop", {}}}, 200, kWhole},
      {"token loop flag, no loop", {{"stop_on_token_loop", "1", {}}}, 200, kWhole},
      // A loop of two tokens ends after 24 of them with the flag, at the budget without it.
      {"token loop flag", {{"prompt", "<|audio_pad|>a", {}}, {"max_new_tokens", "40", {}},
                           {"stop_on_token_loop", "1", {}}}, 200, Looped(24)},
      {"no token loop flag", {{"prompt", "<|audio_pad|>a", {}}, {"max_new_tokens", "40", {}},
                              {"stop_on_token_loop", "0", {}}}, 200, Looped(40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = HttpExchange(port(), Upload(c.fields));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

// A prompt of more tokens than the decoder has positions, with the words of the fixture's
// vocabulary.
std::string OversizedPrompt(const std::filesystem::path& model_dir) {
  std::string prompt;
  for (int i = 0; i < 34000; ++i) prompt += " hello world";
  EXPECT_GT(qwen3_asr::Tokenizer(model_dir).Encode(prompt).size(), 65536u);
  return prompt;
}

const std::regex kNoRoom(
    "prompt and audio take [0-9]+ positions, leaving no room for an answer in the model's context "
    "of 65536");

// Refused before the job, on an upload and on a realtime session, which goes on.
TEST_F(MossHttpd, RefusesAPromptThatLeavesNoRoomForAnAnswer) {
  const std::string prompt = OversizedPrompt(dir_->path());
  const auto answer = HttpExchange(port(), Upload({{"prompt", prompt, {}}}));
  EXPECT_EQ(answer.status, 400);
  const json detail = json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(detail.contains("detail")) << answer.body.substr(0, 200);
  EXPECT_TRUE(std::regex_match(detail["detail"].get<std::string>(), kNoRoom)) << detail;

  WebsocketClient client(port());
  ASSERT_EQ(client.Upgrade("/v1/realtime"), 101);
  ASSERT_TRUE(client.SendText(
      json({{"type", "session.update"}, {"session", {{"prompt", prompt}}}}).dump()));
  const auto refused = client.ReadText(30s);
  ASSERT_TRUE(refused.has_value());
  const json event = json::parse(*refused);
  EXPECT_EQ(event["type"], "error");
  EXPECT_EQ(event["error"]["code"], "invalid_prompt");
  EXPECT_TRUE(std::regex_match(event["error"]["message"].get<std::string>(), kNoRoom)) << event;
  ASSERT_TRUE(client.SendText(
      json({{"type", "session.update"}, {"session", {{"prompt", "say hello"}}}}).dump()));
  const auto updated = client.ReadText(30s);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(json::parse(*updated)["type"], "transcription_session.updated");
  EXPECT_EQ(test_support::HealthRequestStates(port()), json::object());
}

TEST_F(MossHttpd, AWavWithoutSamplesFailsTheJob) {
  const auto answer = HttpExchange(port(), Upload({}, {}));
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"detail":"Transcription failed."})");
}

TEST_F(MossHttpd, NamesItself) {
  const auto models = HttpExchange(port(), test_support::HttpRequest("GET", "/v1/models"));
  ASSERT_EQ(models.status, 200);
  const std::string id = json::parse(models.body)["data"][0]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^tavu-moss_stt_diarize-[0-9a-f]{12}$"))) << id;
}

// The script of tests/programs/moss_realtime_client.py as the stock websocket client saw it: a
// preview, two final windows with their segments, the completion and the close.
void ExpectWholeSession(const std::string& output) {
  std::vector<json> events;
  for (const auto& line : test_support::Lines(output)) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 6u) << output;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["event_index"], static_cast<int>(i) + 1);
    EXPECT_TRUE(std::regex_match(events[i]["event_id"].get<std::string>(),
                                 std::regex("^evt_[0-9a-f]{32}$")));
    events[i].erase("event_index");
    events[i].erase("event_id");
  }
  // Realtime decodes stop at the end of text, so every window says "[0.00][S01] hello" (tags
  // moved to stream time) and falls back to one segment without a speaker. The last window (1 s
  // from 4.0 s) stops at " hello": the end of text is a stop here.
  const json last_segments = json::parse(
      R"([{"start":4.0,"end":5.0,"speaker":"","text":"[0.00][S01] hello"}])");
  EXPECT_EQ(events[0], json({{"type", "transcription_session.updated"}}));
  EXPECT_EQ(events[1], json({{"type", "transcription.segment"},
                             {"segment_id", 0},
                             {"text", "[0.00][S01] hello"},
                             {"is_final", false}}));
  EXPECT_EQ(events[2], json({{"type", "transcription.segment"},
                             {"segment_id", 0},
                             {"text", "[0.00][S01] hello"},
                             {"is_final", true},
                             {"segments", json::parse(R"([{"start":0.0,"end":4.0,"speaker":"",)"
                                                      R"("text":"[0.00][S01] hello"}])")}}));
  EXPECT_EQ(events[3], json({{"type", "transcription.segment"},
                             {"segment_id", 1},
                             {"text", "[4.00][S01] hello"},
                             {"is_final", true},
                             {"segments", last_segments}}));
  EXPECT_EQ(events[4]["type"], "transcription.completed");
  EXPECT_EQ(events[4]["text"], "[0.00][S01] hello\n[4.00][S01] hello");
  EXPECT_EQ(events[5], json({{"closed", true}}));
}

std::string RunStockClient(int port) {
  return test_support::RunPython("tests/programs/moss_realtime_client.py",
                                 {std::to_string(port)});
}

// One realtime session through a stock websocket client.
TEST_F(MossHttpd, RunsARealtimeSession) { ExpectWholeSession(RunStockClient(port())); }

std::unique_ptr<WebsocketClient> OpenSession(int port, int receive_buffer_bytes = 0) {
  auto client = std::make_unique<WebsocketClient>(port, receive_buffer_bytes);
  EXPECT_EQ(client->Upgrade("/v1/realtime"), 101);
  return client;
}

std::string AppendEvent(double seconds) {
  return json({{"type", "input_audio_buffer.append"},
               {"audio", test_support::Pcm16Base64(test_support::Tone(seconds))}})
      .dump();
}

int HealthStatus(int port) {
  return HttpExchange(port, test_support::HttpRequest("GET", "/health"), 10s).status;
}

// A server of its own, which the test stops.
class MossHttpdAlone : public testing::Test {
 protected:
  MossHttpdAlone() : MossHttpdAlone(kSuccessors) {}
  explicit MossHttpdAlone(const std::map<std::string, std::string>& successors) {
    test_support::WriteDeterministicMoss(dir_.path(), successors);
    server_ = std::make_unique<test_support::ServerProcess>(
        kProgram, std::vector<std::string>{"--model-path", dir_.path().string()});
  }
  int port() const { return server_->port(); }
  test_support::ChildProcess& process() { return server_->process(); }
  // Asks the server to stop: it exits 0 with the "stopped" event and logs nothing.
  void ExpectCleanShutdown() {
    EXPECT_EQ(server_->Shutdown(), 0);
    EXPECT_EQ(server_->process().RestOfStdout(), "{\"event\":\"stopped\"}\n");
    EXPECT_EQ(server_->process().RestOfStderr(), "");
  }

 private:
  test_support::TempDir dir_;
  std::unique_ptr<test_support::ServerProcess> server_;
};

TEST_F(MossHttpdAlone, RefusesASeventeenthSession) {
  std::vector<std::unique_ptr<WebsocketClient>> sessions;
  for (int i = 0; i < 16; ++i) sessions.push_back(OpenSession(port()));
  EXPECT_EQ(json::parse(RunStockClient(port())),
            json({{"refused", 503}, {"body", R"({"detail":"too many realtime sessions"})"}}));
  EXPECT_EQ(HealthStatus(port()), 200);
  // The sixteen still work.
  for (auto& session : sessions) session->SendText(R"({"type":"session.update","session":{}})");
  for (auto& session : sessions) {
    const auto text = session->ReadText(30s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(json::parse(*text)["type"], "transcription_session.updated");
  }
  ExpectCleanShutdown();
}

// A peer that reads nothing while its session goes on sending, from its own websocket thread and
// from the worker: the other sessions run their whole script, "/health" answers and the server
// stops cleanly.
TEST_F(MossHttpdAlone, APeerThatStopsReadingHoldsUpNobody) {
  auto stalled = OpenSession(port(), /*receive_buffer_bytes=*/4096);
  // About 5 MB of error events: more than the socket buffers between the two ends hold (the
  // server's grows to 4 MiB), less than its outbox takes. The writer of this socket stays
  // blocked, and everything sent after waits in its outbox.
  const std::string refused_prompt = json({{"type", "session.update"},
                                          {"session", {{"prompt", "<|audio_pad|><|audio_pad|>"}}}})
                                         .dump();
  for (int i = 0; i < 25000; ++i) ASSERT_TRUE(stalled->SendText(refused_prompt));
  // A preview, whose event the worker sends, then the commit's window.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stalled->SendText(AppendEvent(1.0)));
  ASSERT_TRUE(stalled->SendText(R"({"type":"input_audio_buffer.commit"})"));
  // Once its decodes run, two other sessions run their whole script beside it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const auto decoding = [&] { return test_support::HealthRequestStates(port()).contains("running"); };
  while (!decoding() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  auto first = std::async(std::launch::async, [&] { return RunStockClient(port()); });
  auto second = std::async(std::launch::async, [&] { return RunStockClient(port()); });
  ExpectWholeSession(first.get());
  ExpectWholeSession(second.get());
  EXPECT_EQ(HealthStatus(port()), 200);
  // The worker was never held by the stalled socket: the stalled session's decodes end too.
  EXPECT_TRUE(test_support::AwaitRequestStates(port(), json::object(), 60s));
  ExpectCleanShutdown();
}

TEST_F(MossHttpdAlone, StopsCleanlyDuringAFlush) {
  auto session = OpenSession(port());
  // A minute of audio: a preview starts, the rest waits for the commit's fifteen windows.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(session->SendText(AppendEvent(1.0)));
  ASSERT_TRUE(session->SendText(R"({"type":"input_audio_buffer.commit"})"));
  // The first final window of the flush; the others are still to come.
  bool flushing = false;
  while (!flushing) {
    const auto text = session->ReadText(60s);
    ASSERT_TRUE(text.has_value());
    flushing = json::parse(*text).value("is_final", false);
  }
  ExpectCleanShutdown();
}

// Clients that send audio far faster than it is decoded (minutes of it a second): the server
// reads from them only as their decodes make room, so its memory stops growing once their
// backlogs are full (an unbounded server holds some 10 MB more per minute of audio received),
// while "/health" and another session are served. Once they vanish their decodes stop, the
// server is idle and every session slot is free again.
TEST_F(MossHttpdAlone, FloodingClientsAreHeldBackWhileOthersAreServed) {
  const std::int64_t growth =
      test_support::ResidentGrowthUnderFlood(process(), port(), AppendEvent(10.0), [&] {
        EXPECT_EQ(HealthStatus(port()), 200);
        ExpectWholeSession(RunStockClient(port()));
      });
  EXPECT_LT(growth, std::int64_t{120} << 20);
  EXPECT_TRUE(test_support::AwaitIdle(port(), 10s));
  EXPECT_EQ(test_support::OpenRealtimeSessions(port(), 16), 16);
  ExpectCleanShutdown();
}

// A client that appends ten minutes of audio, commits and vanishes once the commit's flush is
// under way: the flush stops at the first final that cannot be sent, the server is idle within
// seconds (the rest of the flush takes several) and every session slot is free again.
TEST_F(MossHttpdAlone, AClientThatCommitsABacklogAndLeavesCostsNothingMore) {
  WebsocketClient client(port());
  ASSERT_EQ(client.Upgrade("/v1/realtime"), 101);
  // The server reads the appends only as fast as it decodes them: they go from a thread of
  // their own while this one reads the events.
  std::thread sender([&] {
    const std::string append = AppendEvent(10.0);
    for (int i = 0; i < 60; ++i) {
      if (!client.SendText(append)) return;
    }
    client.SendText(R"({"type":"session.update","session":{}})");
    client.SendText(R"({"type":"input_audio_buffer.commit"})");
  });
  // The update is answered once every append before it is taken, and the commit comes next:
  // after the answer, a final of the decode that may have been in flight and one of the flush.
  int finals = -1;
  while (finals < 2) {
    const auto frame = client.ReadFrame(60s);
    if (!frame) break;
    // While the session is held back the server pings (opcode 9) to learn whether the client
    // is still there; every event is a text frame.
    if (frame->opcode == 9) continue;
    ASSERT_EQ(frame->opcode, 1);
    const json event = json::parse(frame->payload);
    if (event["type"] == "transcription_session.updated") finals = 0;
    if (finals >= 0 && event.value("is_final", false)) ++finals;
  }
  EXPECT_EQ(finals, 2);
  sender.join();
  client.socket().Close(/*reset=*/true);
  EXPECT_TRUE(test_support::AwaitIdle(port(), 3s));
  EXPECT_EQ(test_support::OpenRealtimeSessions(port(), 16), 16);
  ExpectCleanShutdown();
}

TEST(MossHttpdCommandLine, ServesOnlyItsKind) {
  test_support::TempDir dir;
  test_support::WriteDeterministicMoss(dir.path(), test_support::kTaggedSuccessors);
  test_support::ChildProcess child(
      kProgram, {"--model-path", dir.path().string(), "--model-kind", "qwen3_asr"});
  ASSERT_EQ(child.Wait(10s), 2);
  EXPECT_EQ(child.RestOfStderr(), kProgram + ": only --model-kind moss_stt_diarize is served\n");
  test_support::ServerProcess named(
      kProgram, {"--model-path", dir.path().string(), "--model-kind", "moss_stt_diarize"});
  EXPECT_EQ(named.Shutdown(), 0);
}

}  // namespace
