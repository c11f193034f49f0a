// qwen3_asr_httpd as a client sees it, on the deterministic Qwen3-ASR model: uploads, SSE, the
// form fields, a realtime session through a real websocket client library, the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tokenizer.h"
#include "service/qwen3_asr_kind.h"
#include "tests/programs/qwen3_asr_httpd_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/python.h"
#include "tests/support/wav_writer.h"

namespace httpd_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FormPart;
using test_support::HttpExchange;
using test_support::MultipartRequest;

// Every streamed upload must answer with exactly this head, byte for byte, before any event.
const std::string kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: close\r\n\r\n";

// An upload of one second of audio with the given extra fields.
std::string Upload(const std::vector<FormPart>& fields) {
  // 16000 samples at 16 kHz make the one second; the file part always comes first, so the cases
  // below vary only the fields that follow it.
  std::vector<FormPart> parts = {{"file", test_support::WavBytes(SquareWave(16000)), "a.wav"}};
  parts.insert(parts.end(), fields.begin(), fields.end());
  return MultipartRequest("/v1/audio/transcriptions", parts);
}

// One model directory and one server serve the whole suite; they are raw static pointers because
// they live from SetUpTestSuite to TearDownTestSuite, not per test.
class Qwen3AsrHttpd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new ModelDir;
    // release() hands the server from the unique_ptr to the static pointer, which
    // TearDownTestSuite deletes; these timings hold for every test here, including the realtime
    // session that expects non-final segments.
    server_ = Start(*model_, {"--first-decode-ms", "100", "--decode-interval-ms", "100"}).release();
  }
  static void TearDownTestSuite() {
    // The server is stopped and must exit with 0 before its model directory is deleted.
    EXPECT_EQ(server_->Shutdown(), 0);
    delete server_;
    delete model_;
  }
  static int port() { return server_->port(); }
  static ModelDir* model_;
  static test_support::ServerProcess* server_;
};

ModelDir* Qwen3AsrHttpd::model_ = nullptr;
test_support::ServerProcess* Qwen3AsrHttpd::server_ = nullptr;

TEST_F(Qwen3AsrHttpd, ReadyNamesTheQwen3Kind) {
  const std::string name = server_->ready()["model_name"];
  // The id is the kind's prefix plus twelve lowercase hex digits, and /v1/models must list that
  // one id and nothing else.
  EXPECT_TRUE(std::regex_match(name, std::regex("tavu-qwen3_asr-[0-9a-f]{12}"))) << name;
  const auto models = HttpExchange(port(), test_support::HttpRequest("GET", "/v1/models"));
  EXPECT_EQ(models.body, R"({"object":"list","data":[{"id":")" + name + R"(","object":"model"}]})");
}

TEST_F(Qwen3AsrHttpd, UploadsGiveTheKnownTextAndLanguage) {
  struct Case {
    const char* name;
    std::vector<FormPart> fields;
    std::string text;
    int tokens;
    std::string language;
    std::string finish;
  };
  // Without a language the model spends three tokens naming it and opening <asr_text>, so 9
  // becomes 6 when one is given; a budget of 3 ends inside that prefix, which leaves no text and
  // finish_reason "length", while 65536 is the largest budget accepted.
  const Case cases[] = {
      {"the model names the language", {}, kText, 9, "English", "stop"},
      {"a requested code", {{"language", "en", {}}}, kText, 6, "English", "stop"},
      {"an unknown name is forced as written",
       {{"language", " Klingon ", {}}},
       kText,
       6,
       "Klingon",
       "stop"},
      {"a blank language is absent", {{"language", "   ", {}}}, kText, 9, "English", "stop"},
      {"a budget of three tokens", {{"max_new_tokens", "3", {}}}, "", 3, "English", "length"},
      {"a budget of 0 is automatic", {{"max_new_tokens", "0", {}}}, kText, 9, "English", "stop"},
      {"the largest budget", {{"max_new_tokens", "65536", {}}}, kText, 9, "English", "stop"},
      {"prompt and flags",
       {{"prompt", "", {}}, {"stop_at_end_of_text", "yes", {}}, {"stop_on_token_loop", "1", {}}},
       kText,
       9,
       "English",
       "stop"},
      {"tavu_app layout", {{"audio_layout", "tavu_app", {}}}, kText, 9, "English", "stop"},
      {"empty layout", {{"audio_layout", "", {}}}, kText, 9, "English", "stop"},
  };
  // Each case is sent twice: plainly, where only the text comes back, and streamed with metadata,
  // where one done event is followed by [DONE].
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = HttpExchange(port(), Upload(c.fields));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, json({{"text", c.text}}).dump());

    auto fields = c.fields;
    fields.push_back({"stream", "true", {}});
    fields.push_back({"include_generation_metadata", "1", {}});
    const auto streamed = HttpExchange(port(), Upload(fields));
    // ordered_json keeps type, text, generation_metadata in the order the server writes them, so
    // the dumps can be compared as strings.
    nlohmann::ordered_json event;
    event["type"] = "transcript.text.done";
    event["text"] = c.text;
    event["generation_metadata"] = {
        {"generated_token_count", c.tokens}, {"language", c.language}, {"finish_reason", c.finish}};
    EXPECT_EQ(streamed.head, kSseHead);
    EXPECT_EQ(test_support::WithoutKeepAlives(streamed.body), "data: " + event.dump() + "\n\ndata: [DONE]\n\n");
  }
}

TEST_F(Qwen3AsrHttpd, RefusesFieldsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<FormPart> fields;
    std::string detail;
  };
  // Cases with two faulty fields show which check wins: max_new_tokens before audio_layout
  // whatever the form order, any bad field before the metadata check, while language and prompt
  // are never refused; 99999999999 exceeds 32 bits and counts as not an integer, not as too large.
  const Case cases[] = {
      {"a fraction", {{"max_new_tokens", "1.5", {}}}, "max_new_tokens must be an integer"},
      {"beyond 32 bits",
       {{"max_new_tokens", "99999999999", {}}},
       "max_new_tokens must be an integer"},
      {"negative", {{"max_new_tokens", "-1", {}}}, "max_new_tokens must not be negative"},
      {"above the bound",
       {{"max_new_tokens", "65537", {}}},
       "max_new_tokens must be at most 65536"},
      {"a layout in the wrong case",
       {{"audio_layout", "Reference", {}}},
       "audio_layout must be reference or tavu_app"},
      {"the budget is read before the layout",
       {{"audio_layout", "x", {}}, {"max_new_tokens", "x", {}}},
       "max_new_tokens must be an integer"},
      {"language and prompt never refuse",
       {{"language", "\t", {}}, {"prompt", "<|im_end|>", {}}, {"audio_layout", "x", {}}},
       "audio_layout must be reference or tavu_app"},
      {"a bad field comes before the metadata check",
       {{"include_generation_metadata", "1", {}}, {"audio_layout", "x", {}}},
       "audio_layout must be reference or tavu_app"},
      {"metadata without stream",
       {{"include_generation_metadata", "1", {}}},
       "include_generation_metadata requires stream=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = HttpExchange(port(), Upload(c.fields));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, json({{"detail", c.detail}}).dump());
  }
  // This max_new_tokens of -1 would be refused, but the missing file is reported first.
  const auto no_file = HttpExchange(
      port(), MultipartRequest("/v1/audio/transcriptions", {{"max_new_tokens", "-1", {}}}));
  EXPECT_EQ(no_file.body, R"({"detail":"file is required"})");
}

// Both bounds are checked before the job: an upload longer than the server transcribes at once,
// and a prompt of more tokens than the decoder has positions.
TEST_F(Qwen3AsrHttpd, RefusesAnOverlongUploadAndAPromptWithoutRoomBeforeTheJob) {
  // One sample more than the limit allows at 16 kHz; silence is enough because the length is
  // refused before any decoding.
  const std::vector<float> overlong(
      static_cast<std::size_t>(asr_service::kMaxQwen3UploadSeconds) * 16000 + 1, 0.0f);
  const auto long_answer = HttpExchange(
      port(), MultipartRequest("/v1/audio/transcriptions",
                               {{"file", test_support::WavBytes(overlong), "a.wav"}}));
  EXPECT_EQ(long_answer.status, 400);
  EXPECT_EQ(long_answer.body,
            json({{"detail", "audio must be at most " +
                                 std::to_string(asr_service::kMaxQwen3UploadSeconds) +
                                 " seconds long"}})
                .dump());

  std::string prompt;
  // The assertion makes sure the 34000 repetitions really exceed the 65536 positions, so the
  // refusal cannot come from anything but the context.
  for (int i = 0; i < 34000; ++i) prompt += " hello world";
  ASSERT_GT(qwen3_asr::Tokenizer(model_->path()).Encode(prompt).size(), 65536u);
  const auto prompt_answer = HttpExchange(port(), Upload({{"prompt", prompt, {}}}));
  EXPECT_EQ(prompt_answer.status, 400);
  const json detail = json::parse(prompt_answer.body, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(detail.contains("detail")) << prompt_answer.body.substr(0, 200);
  EXPECT_TRUE(std::regex_match(detail["detail"].get<std::string>(),
                               std::regex("prompt and audio take [0-9]+ positions, leaving no "
                                          "room for an answer in the model's context of 65536")))
      << detail;
  // Neither refusal may leave a request state behind on the health route.
  EXPECT_EQ(test_support::HealthRequestStates(port()), json::object());
}

// A stock client sees every event and then a clean close with status 1000.
TEST_F(Qwen3AsrHttpd, RealtimeSessionThroughAWebsocketClientLibrary) {
  // The script prints one JSON object per line: the events it received and, last, the close
  // status.
  const std::string output =
      test_support::RunPython("tests/programs/realtime_client.py", {std::to_string(port())});
  std::vector<json> events;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    json event = json::parse(line);
    // event_index must count from 1 with no gap and event_id must be evt_ plus 32 hex digits; both
    // are erased because the id differs on every run.
    if (event.contains("event_index")) {
      EXPECT_EQ(event["event_index"], static_cast<int>(events.size() + 1));
      EXPECT_TRUE(
          std::regex_match(event["event_id"].get<std::string>(), std::regex("evt_[0-9a-f]{32}")));
      event.erase("event_index");
      event.erase("event_id");
    }
    events.push_back(event);
  }
  auto segment = [](int id, bool is_final) {
    return json{{"type", "transcription.segment"},
                {"segment_id", id},
                {"text", kText},
                {"is_final", is_final}};
  };
  // Each segment arrives first as partial and then as final, and the completed text joins the two
  // segment texts with one space and no leading one.
  EXPECT_EQ(events,
            (std::vector<json>{{{"type", "transcription_session.updated"}},
                               segment(0, false),
                               segment(0, true),
                               segment(1, false),
                               segment(1, true),
                               {{"type", "transcription.completed"},
                                {"text", "hello world hi there la! hello world hi there la!"}},
                               {{"closed", 1000}}}));
}

// Runs the server with `arguments` (not supervised); its exit status and standard error.
std::pair<int, std::string> RunServer(const std::vector<std::string>& arguments) {
  // Stdin is closed so the server does not wait on it; -1 stands for a server still running after
  // 20 s.
  test_support::ChildProcess process(kProgram, arguments);
  process.CloseStdin();
  const int status = process.Wait(20s).value_or(-1);
  return {status, process.RestOfStderr()};
}

// The model path is an empty directory, so exit status 2 proves that each option is refused before
// any load is tried, which would give 1.
TEST(Qwen3AsrHttpdCommandLine, RefusesTimingOptionsInOrder) {
  const test_support::TempDir dir;
  const std::string path = dir.path().string();
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The cases mixing options show the order: --decode-interval-ms before --first-decode-ms before
  // --max-segment-seconds, whatever their place on the line; 134217727 is 2^27 - 1, 0.00006 s is
  // 0.96 of a 16 kHz sample, and "stoi" and "stod" are the texts passed on from the failed
  // conversion.
  const Case cases[] = {
      {{"--decode-interval-ms", "0"}, "--decode-interval-ms must be positive"},
      {{"--decode-interval-ms", "0", "--model-kind", "silero_vad"},
       "--decode-interval-ms must be positive"},
      {{"--decode-interval-ms", "134217728"}, "--decode-interval-ms must be at most 134217727"},
      {{"--decode-interval-ms", "ms"}, "stoi"},
      {{"--decode-interval-ms", "99999999999"}, "stoi"},
      {{"--first-decode-ms", "-1"}, "--first-decode-ms must not be negative"},
      {{"--first-decode-ms", "134217728"}, "--first-decode-ms must be at most 134217727"},
      {{"--max-segment-seconds", "0.00006"},
       "--max-segment-seconds must span one sample to 134217 s"},
      {{"--max-segment-seconds", "134218"},
       "--max-segment-seconds must span one sample to 134217 s"},
      {{"--max-segment-seconds", "nan"}, "--max-segment-seconds must span one sample to 134217 s"},
      {{"--max-segment-seconds", "-inf"}, "--max-segment-seconds must span one sample to 134217 s"},
      {{"--max-segment-seconds", "s"}, "stod"},
      {{"--max-segment-seconds", "nan", "--first-decode-ms", "-1", "--decode-interval-ms", "0"},
       "--decode-interval-ms must be positive"},
      {{"--max-segment-seconds", "nan", "--first-decode-ms", "-1"},
       "--first-decode-ms must not be negative"},
      {{"--model-kind", "whisper"}, "--model-kind must be qwen3_asr, silero_vad or sortformer"},
      {{"--max-segment-seconds"}, "--max-segment-seconds needs a value"},
  };
  for (const Case& c : cases) {
    auto arguments = c.arguments;
    arguments.insert(arguments.begin(), {"--model-path", path});
    // arguments[2] is the case's first argument, because two were inserted before it.
    SCOPED_TRACE(arguments[2] + " " + (arguments.size() > 3 ? arguments[3] : ""));
    const auto [status, error] = RunServer(arguments);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(error, kProgram + ": " + c.message + "\n");
  }
}

TEST(Qwen3AsrHttpdCommandLine, AcceptsTimingAtItsBoundsAndReportsLoadFailures) {
  const ModelDir model;
  // Trailing text after the digits is ignored; one sample is the shortest segment.
  auto server = Start(model, {"--decode-interval-ms", "250ms", "--first-decode-ms", "0",
                              "--max-segment-seconds", "0.0000625"});
  EXPECT_EQ(server->Shutdown(), 0);
  // The largest accepted values; one more, as in the refusals above, exits with 2.
  server = Start(model, {"--decode-interval-ms", "134217727", "--first-decode-ms", "134217727",
                         "--max-segment-seconds", "134217"});
  EXPECT_EQ(server->Shutdown(), 0);

  // A directory without a model is a load failure.
  const test_support::TempDir empty;
  // A directory without a model gives status 1, not the 2 of a bad option.
  const auto [status, error] = RunServer({"--model-path", empty.path().string()});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(error.rfind("model load failed: ", 0), 0u) << error;
}

}  // namespace
}  // namespace httpd_test
