// moss_stt_diarize_httpd as a client sees it, on the deterministic MOSS model: the answer with
// its segments, the form fields, a failing job and the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/moss_dir.h"
#include "tests/support/python.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FormPart;
using test_support::HttpExchange;

const std::string kProgram = MOSS_STT_DIARIZE_HTTPD;

// The tagged answer with an end of text after " hello": with the stop it ends there.
const std::map<std::string, std::string> kSuccessors = {
    {"Ċ", "[0.00]"},          {"[0.00]", "[S01]"},       {"[S01]", "Ġhello"},
    {"Ġhello", "<|endoftext|>"}, {"<|endoftext|>", "Ġworld"}, {"Ġworld", "[1.20]"},
    {"[1.20]", "[1.5]"},      {"[1.5]", "[S02]"},        {"[S02]", "Ġhi"},
    {"Ġhi", "Ġthere"},        {"Ġthere", "[2.00]"}};
const std::string kWhole =
    R"({"text":"[0.00][S01] hello world[1.20][1.5][S02] hi there[2.00]","segments":[)"
    R"({"start":0.0,"end":1.2,"speaker":"S01","text":"hello world"},)"
    R"({"start":1.5,"end":2.0,"speaker":"S02","text":"hi there"}]})";
const std::string kStopped =
    R"({"text":"[0.00][S01] hello","segments":[)"
    R"({"start":0.0,"end":2.0,"speaker":"","text":"[0.00][S01] hello"}]})";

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
      {"token loop flag", {{"stop_on_token_loop", "1", {}}}, 200, kWhole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = HttpExchange(port(), Upload(c.fields));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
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

// One realtime session through a stock websocket client: a preview, two final windows with
// their segments, the completion and the close.
TEST_F(MossHttpd, RunsARealtimeSession) {
  const std::string output =
      test_support::RunPython("tests/programs/moss_realtime_client.py", {std::to_string(port())});
  std::vector<json> events;
  for (std::size_t from = 0, at; (at = output.find('\n', from)) != std::string::npos; from = at + 1) {
    events.push_back(json::parse(output.substr(from, at - from)));
  }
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
  // moved to stream time) and falls back to one segment without a speaker. The last window (1 s from 4.0 s) stops at " hello": the end of text is a stop here.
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
