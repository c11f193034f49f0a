// "/v1/audio/transcriptions": every status, the SSE bytes, keep-alives and cancellation.
#include <optional>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/fake_server_harness.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using test_support::FormPart;
using test_support::HttpExchange;
using test_support::HttpRequest;
using test_support::MultipartRequest;

// Every streamed answer starts with exactly these bytes. "Connection: close" means the stream ends
// when the server closes the socket, which is when Raw stops reading.
const std::string kSseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: close\r\n\r\n";
// A failed stream sends this one event whatever the cause; the cause shows only in the server's
// log.
const std::string kFailureEvent =
    R"({"type":"error","error":{"type":"server_error","code":"transcription_failed",)"
    R"("message":"Transcription failed."}})";
// These are the segments the fake model returns when the "segments" field is set. The second entry
// carries optional keys the first lacks, so both shapes are checked.
const std::string kSegments =
    R"([{"start":0.0,"end":0.5,"speaker":"speaker_0","text":"fake"},)"
    R"({"start":0.5,"end":1.25,"speaker":"speaker_1","text":"words","language":"en",)"
    R"("emotion":"NEUTRAL","event":"Speech"}])";

// All tests in the suite share one server, started once and shut down once. Its counters carry
// over between tests, so tests that read "cancelled" start from whatever value it already has.
class TranscriptionRoute : public testing::Test {
 protected:
  // gtest's static suite hooks have no object to own the server. release() moves the ServerProcess
  // out of its unique_ptr, and TearDownTestSuite deletes it by hand.
  static void SetUpTestSuite() {
    model_ = new FakeModelDir();
    server_ = StartFake(*model_).release();
  }
  static void TearDownTestSuite() {
    // Shutdown must still return 0 after every test has used the server. The process is freed
    // before the model directory it reads from.
    EXPECT_EQ(server_->Shutdown(), 0);
    delete server_;
    delete model_;
  }
  static int port() { return server_->port(); }
  // One request goes out on a fresh connection, and every byte comes back until the server closes,
  // head included, so tests can compare whole answers.
  static std::string Raw(const std::string& request) {
    test_support::TcpConnection connection(port());
    connection.Send(request);
    return connection.ReceiveAll(20s);
  }
  // The next line the server logs, or "" when none comes within `wait`.
  static std::string NextLogLine(std::chrono::milliseconds wait = 2s) {
    // This reads the shared server's stderr. A line one test leaves unread would turn up in the
    // next test, so tests that expect a log line consume it.
    return server_->process().ReadStderrLine(wait).value_or("");
  }
  static FakeModelDir* model_;
  static test_support::ServerProcess* server_;
};

FakeModelDir* TranscriptionRoute::model_ = nullptr;
test_support::ServerProcess* TranscriptionRoute::server_ = nullptr;

// Each case checks the status, the exact body, and a Content-Length header equal to the body's
// byte size.
TEST_F(TranscriptionRoute, AnswersEveryStatus) {
  const std::string wav = ToneWav();
  const std::string stereo =
      test_support::WavBytes({0.1f, 0.2f}, test_support::WavFormat::kPcm16, 16000, /*channels=*/2);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  // A file part counts only with a filename attribute: a missing one gives 400, an empty one is
  // accepted. A malformed field is reported even when include_generation_metadata lacks stream.
  const Case cases[] = {
      {"GET", HttpRequest("GET", "/v1/audio/transcriptions"), 405,
       R"({"detail":"Method Not Allowed"})"},
      {"PUT", HttpRequest("PUT", "/v1/audio/transcriptions", {}, "x"), 405,
       R"({"detail":"Method Not Allowed"})"},
      {"not multipart", HttpRequest("POST", "/v1/audio/transcriptions", {}, "file=a"), 400,
       R"({"detail":"file is required"})"},
      {"no file part", MultipartRequest("/v1/audio/transcriptions", {{"stream", "1", {}}}), 400,
       R"({"detail":"file is required"})"},
      {"file without filename", MultipartRequest("/v1/audio/transcriptions", {{"file", wav, {}}}),
       400, R"({"detail":"file is required"})"},
      {"empty filename", MultipartRequest("/v1/audio/transcriptions", {{"file", wav, ""}}), 200,
       R"({"text":"fake transcript of 16000 samples"})"},
      {"not a WAV", MultipartRequest("/v1/audio/transcriptions", {{"file", "hello", "a.wav"}}), 400,
       R"({"detail":"audio must be a RIFF/WAVE file"})"},
      {"stereo", MultipartRequest("/v1/audio/transcriptions", {{"file", stereo, "a.wav"}}), 400,
       R"({"detail":"audio must be 16 kHz mono"})"},
      {"bad integer field", Upload({{"sleep_ms", "soon", {}}}), 400,
       R"({"detail":"sleep_ms must be an integer"})"},
      {"bad number field", Upload({{"number", "inf", {}}}), 400,
       R"({"detail":"number must be a finite number"})"},
      {"out of range", Upload({{"range", "99999999999", {}}}), 400,
       R"({"detail":"a numeric field is out of range"})"},
      {"metadata without stream", Upload({{"include_generation_metadata", "true", {}}}), 400,
       R"({"detail":"include_generation_metadata requires stream=true"})"},
      {"bad field wins over metadata",
       Upload({{"include_generation_metadata", "1", {}}, {"sleep_ms", "x", {}}}), 400,
       R"({"detail":"sleep_ms must be an integer"})"},
      {"plain text", Upload({}), 200, R"({"text":"fake transcript of 16000 samples"})"},
      {"stream 0 is plain", Upload({{"stream", "0", {}}, {"text", "t\xC3\xA9", {}}}), 200,
       "{\"text\":\"t\xC3\xA9\"}"},
      {"segments", Upload({{"segments", "yes", {}}, {"text", "two", {}}}), 200,
       R"({"text":"two","segments":)" + kSegments + "}"},
      {"job fails", Upload({{"outcome", "fail", {}}}), 500,
       R"({"detail":"Transcription failed."})"},
      {"job throws a non-standard value", Upload({{"outcome", "fail_other", {}}}), 500,
       R"({"detail":"Transcription failed."})"},
      {"job cancelled", Upload({{"outcome", "cancel", {}}}), 500,
       R"({"detail":"Transcription failed."})"},
      {"result not valid UTF-8", Upload({{"text", "bad \xFF", {}}}), 500,
       R"({"detail":"Transcription failed."})"},
      {"Prepare throws a logic error", Upload({{"outcome", "prepare_logic_error", {}}}), 500,
       R"({"detail":"Transcription failed."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = HttpExchange(port(), c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // The header must give the size in bytes, not characters: for the "té" body, é takes two
    // bytes.
    EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos);
  }
  // A plain failure is answered, not logged.
  EXPECT_EQ(NextLogLine(200ms), "");
}

// Error answers carry exactly these four header lines in this order and close the connection. 40,
// 31 and 34 are the byte lengths of the three bodies.
TEST_F(TranscriptionRoute, ErrorAnswersHaveTheExactHead) {
  EXPECT_EQ(Raw(Upload({{"sleep_ms", "x", {}}})),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
            "Connection: close\r\n\r\n{\"detail\":\"sleep_ms must be an integer\"}");
  EXPECT_EQ(Raw(HttpRequest("GET", "/v1/audio/transcriptions")),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\n"
            "Content-Length: 31\r\nConnection: close\r\n\r\n{\"detail\":\"Method Not Allowed\"}");
  EXPECT_EQ(
      Raw(Upload({{"outcome", "fail", {}}})),
      "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
      "Content-Length: 34\r\nConnection: close\r\n\r\n{\"detail\":\"Transcription failed.\"}");
}

// Surrounding spaces and letter case do not matter (" YES ", "On"), but only the listed words turn
// streaming on: "2" does not.
TEST_F(TranscriptionRoute, StreamFlagFollowsFormFlag) {
  struct Case {
    const char* value;
    bool stream;
  };
  const Case cases[] = {{"1", true},  {"true", true}, {" YES ", true}, {"On", true},
                        {"0", false}, {"no", false},  {"", false},     {"2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string raw = Raw(Upload({{"stream", c.value, {}}}));
    // Only the prefix is compared: a streamed answer begins with kSseHead, and a plain one never
    // does.
    EXPECT_EQ(raw.compare(0, kSseHead.size(), kSseHead) == 0, c.stream) << raw;
  }
}

// A streamed answer is the SSE head, one done event and the [DONE] marker, each followed by a
// blank line. In metadata, language is null when none was given and finish_reason is "stop" unless
// set.
TEST_F(TranscriptionRoute, StreamsOneEventThenDone) {
  struct Case {
    const char* name;
    std::vector<FormPart> fields;
    std::string event;
  };
  const Case cases[] = {
      {"text only",
       {{"stream", "1", {}}},
       R"({"type":"transcript.text.done","text":"fake transcript of 16000 samples"})"},
      {"segments",
       {{"stream", "1", {}}, {"segments", "1", {}}, {"text", "x", {}}},
       R"({"type":"transcript.text.done","text":"x","segments":)" + kSegments + "}"},
      {"metadata without a language",
       {{"stream", "1", {}},
        {"include_generation_metadata", "1", {}},
        {"text", "x", {}},
        {"tokens", "5", {}},
        {"finish", "length", {}}},
       R"({"type":"transcript.text.done","text":"x","generation_metadata":)"
       R"({"generated_token_count":5,"language":null,"finish_reason":"length"}})"},
      {"metadata and segments",
       {{"stream", "1", {}},
        {"include_generation_metadata", "1", {}},
        {"text", "x", {}},
        {"segments", "1", {}},
        {"language", "English", {}}},
       R"({"type":"transcript.text.done","text":"x","segments":)" + kSegments +
           R"(,"generation_metadata":{"generated_token_count":0,"language":"English",)"
           R"("finish_reason":"stop"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A job that ends within 250 ms gets no keep-alive comment.
    EXPECT_EQ(Raw(Upload(c.fields)), kSseHead + "data: " + c.event + "\n\ndata: [DONE]\n\n");
  }
}

TEST_F(TranscriptionRoute, KeepsTheStreamAliveWhileTheJobRuns) {
  const std::string raw =
      Raw(Upload({{"stream", "1", {}}, {"sleep_ms", "900", {}}, {"text", "x", {}}}));
  // regex_replace puts a backslash before each CR and LF of the head, so they stay literal. Group
  // 1 then captures one or more ":\n\n" keep-alive comments before the done event.
  const std::regex form(
      std::regex_replace(kSseHead, std::regex("[\\r\\n]"), "\\$&") +
      "((:\\n\\n)+)data: \\{\"type\":\"transcript\\.text\\.done\",\"text\":\"x\"\\}"
      "\\n\\ndata: \\[DONE\\]\\n\\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(raw, match, form)) << raw;
  // One comment every 250 ms of a 900 ms job.
  const auto comments = match[1].length() / 3;
  EXPECT_GE(comments, 2);
  EXPECT_LE(comments, 4);
}

// The client always gets the same generic error event. The log line names the thrown type, or is
// plain "transcription failed" when the value is not a standard exception.
TEST_F(TranscriptionRoute, FailedStreamSendsTheErrorEventAndLogsTheTypeName) {
  struct Case {
    const char* name;
    std::vector<FormPart> fields;
    std::string log_pattern;
  };
  const Case cases[] = {
      {"runtime error", {{"outcome", "fail", {}}}, "transcription failed: St13runtime_error"},
      {"not a standard exception", {{"outcome", "fail_other", {}}}, "transcription failed"},
      {"result not valid UTF-8",
       {{"text", "bad \xFF", {}}},
       "transcription failed: N8nlohmann[A-Za-z0-9_]+E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = c.fields;
    fields.push_back({"stream", "1", {}});
    EXPECT_EQ(Raw(Upload(fields)), kSseHead + "data: " + kFailureEvent + "\n\ndata: [DONE]\n\n");
    const std::string line = NextLogLine();
    EXPECT_TRUE(std::regex_match(line, std::regex(c.log_pattern))) << line;
  }
}

// A cancelled job's stream ends after the head alone: no error event, no [DONE], and no log line.
TEST_F(TranscriptionRoute, CancelledStreamEndsWithoutAnEvent) {
  EXPECT_EQ(Raw(Upload({{"stream", "1", {}}, {"outcome", "cancel", {}}})), kSseHead);
  EXPECT_EQ(NextLogLine(200ms), "");
}

TEST_F(TranscriptionRoute, ClientLeavingAStreamCancelsItsJob) {
  // Earlier tests may already have cancelled jobs on the shared server. The count starts from its
  // current value, or 0 when /health leaves the key out.
  const int before = Health(port()).value("cancelled", 0);
  {
    test_support::TcpConnection client(port());
    client.Send(Upload({{"stream", "1", {}}, {"sleep_ms", "20000", {}}}));
    // Receiving the head shows the job was accepted and streaming had begun before the client
    // leaves.
    EXPECT_EQ(client.ReceiveExactly(kSseHead.size(), 5s), kSseHead);
    nlohmann::json running = {{"running", 1}};
    // The earlier count is part of the expected states only when it is nonzero.
    if (before > 0) running["cancelled"] = before;
    // Leaving this block destroys the connection, closing the socket while the 20 s job still
    // runs.
    ASSERT_TRUE(AwaitStates(port(), running));
  }
  // The first keep-alive writes after the close notice the lost client; the job sees its flag.
  EXPECT_TRUE(AwaitStates(port(), {{"cancelled", before + 1}}, 3s));
  EXPECT_EQ(NextLogLine(200ms), "");
}

// A client that hangs up while its job waits, by closing or by ending its sending side, is
// gone: its running job is cancelled, a queued one is dropped unrun (the client ahead of it
// still gets its answer), and nothing is written to it.
TEST_F(TranscriptionRoute, ClientHangingUpCancelsOrDropsItsJob) {
  struct Case {
    const char* name;
    bool stream;
    bool queued;
    bool half_close;
  };
  // The streamed cases only half-close; full close is covered by the plain cases and by
  // ClientLeavingAStreamCancelsItsJob.
  const Case cases[] = {
      {"plain, running, closed", false, false, false},
      {"plain, running, half-closed", false, false, true},
      {"plain, queued, closed", false, true, false},
      {"streamed, running, half-closed", true, false, true},
      {"streamed, queued, half-closed", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Health(port()).value("cancelled", 0);
    // Builds the expected states, adding "cancelled" only when it is nonzero.
    const auto states = [](int cancelled, nlohmann::json rest) {
      if (cancelled > 0) rest["cancelled"] = cancelled;
      return rest;
    };
    std::optional<test_support::TcpConnection> ahead;
    if (c.queued) {
      ahead.emplace(port());
      // This 600 ms job runs first, so the client's job below must queue behind it.
      ASSERT_TRUE(ahead->Send(Upload({{"sleep_ms", "600", {}}, {"text", "stays", {}}})));
      ASSERT_TRUE(AwaitStates(port(), states(before, {{"running", 1}})));
    }
    test_support::TcpConnection client(port());
    std::vector<FormPart> fields = {{"sleep_ms", "20000", {}}};
    if (c.stream) fields.push_back({"stream", "1", {}});
    ASSERT_TRUE(client.Send(Upload(fields)));
    nlohmann::json waiting = {{"running", 1}};
    if (c.queued) waiting["queued"] = 1;
    // With a job ahead, one job is running and one is queued; otherwise the client's own job is
    // the running one.
    ASSERT_TRUE(AwaitStates(port(), states(before, waiting)));
    if (c.stream) {
      ASSERT_EQ(client.ReceiveExactly(kSseHead.size(), 5s), kSseHead);
    }

    if (c.half_close) {
      // A half-close sends FIN but keeps the receiving side open, so the test can then check what,
      // if anything, arrives.
      client.ShutDownSending();
    } else {
      client.Close();
    }
    // Only a running job counts as cancelled: a dropped one never starts.
    EXPECT_TRUE(AwaitStates(port(), states(before + (c.queued ? 0 : 1), {}), 3s));
    if (c.half_close) {
      // WithoutKeepAlives removes any ":" comments written before the server noticed the hang-up;
      // nothing else may remain.
      EXPECT_EQ(test_support::WithoutKeepAlives(client.ReceiveAll(2s)), "");
    }
    if (ahead) {
      const auto answer = test_support::ParseHttpResponse(ahead->ReceiveAll(5s));
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, R"({"text":"stays"})");
    }
  }
  EXPECT_EQ(NextLogLine(200ms), "");
}

// Bodies over 268435456 bytes get 413, whether the size is announced up front or only found out
// while reading chunks.
TEST_F(TranscriptionRoute, RefusesBodiesOverTheCap) {
  {
    SCOPED_TRACE("announced length");
    test_support::TcpConnection client(port());
    // 268435457 is one byte over the cap, so the head alone decides; the megabyte sent after it
    // does not change the answer.
    client.Send(
        "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "multipart/form-data; boundary=b\r\nContent-Length: 268435457\r\n\r\n");
    client.Send(std::string(1 << 20, 'a'));
    const auto answer = test_support::ParseHttpResponse(client.ReceiveAll(10s));
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, R"({"detail":"request body too large"})");
    EXPECT_NE(answer.head.find("413 Payload Too Large\r\n"), std::string::npos) << answer.head;
  }
  {
    SCOPED_TRACE("chunked body that grows past the cap");
    test_support::TcpConnection client(port());
    client.Send(
        "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The size line is hex: 0x1000000 is 16777216 bytes. Sixteen chunks reach exactly 268435456,
    // and the 17th goes past the cap.
    const std::string chunk = "1000000\r\n" + std::string(1 << 24, 'a') + "\r\n";
    // The loop stops early once Send fails, as it can after the server has answered and closed.
    for (int i = 0; i < 17 && client.Send(chunk); ++i) {
    }
    const auto answer = test_support::ParseHttpResponse(client.ReceiveAll(20s));
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, R"({"detail":"request body too large"})");
  }
  // Both refusals leave the shared server answering.
  EXPECT_EQ(HttpExchange(port(), HttpRequest("GET", "/health")).status, 200);
}

// A client that asks to "Expect: 100-continue" waits for the go-ahead before it sends the body
// (curl does, for a second, on bodies over 1 MB): over HTTP/1.1 it gets "100 Continue" at once,
// then the answer. A body that would be refused whatever it holds is refused at once instead, and
// an HTTP/1.0 client (which cannot take an interim answer) gets none.
TEST(ExpectContinue, AnswersTheExpectationBeforeTheBody) {
  // Upload memory for one second of PCM16 audio (about 32 kB of body, then 64 kB of samples),
  // not for five (160 kB of body).
  const FakeModelDir model(nlohmann::json{{"upload_memory_bytes", 150000}});
  // A separate server is started here because this test needs its own upload memory limit.
  auto server = StartFake(model);
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string kTranscript = R"({"text":"fake transcript of 16000 samples"})";
  struct Case {
    const char* name;
    const char* version;
    const char* expect;  // the header's value as sent
    double seconds;      // of the uploaded tone
    bool go_ahead;       // "100 Continue" comes before the answer
    bool needs_body;     // the answer comes only once the body is sent
    int status;
    std::string body;
  };
  // The value matches ignoring case and trailing spaces, but "100-continued" does not. HTTP/1.0
  // never gets the interim line. A 5 s tone (about 160 kB of body) is over the 150000-byte limit,
  // so it is refused on its announced length alone.
  const Case cases[] = {
      {"asked", "1.1", "100-continue", 1.0, true, true, 200, kTranscript},
      {"in mixed case", "1.1", "100-Continue", 1.0, true, true, 200, kTranscript},
      {"with a trailing space", "1.1", "100-continue ", 1.0, true, true, 200, kTranscript},
      {"over HTTP/1.0", "1.0", "100-continue", 1.0, false, true, 200, kTranscript},
      {"a longer value", "1.1", "100-continued", 1.0, false, true, 200, kTranscript},
      {"announced over the upload memory still free", "1.1", "100-continue", 5.0, false, false,
       503, R"({"detail":"server busy"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = MultipartRequest(
        "/v1/audio/transcriptions",
        {{"file", test_support::WavBytes(test_support::Tone(c.seconds)), "a.wav"}});
    // Overwrites the 8 characters of "HTTP/1.1" in the request line with the case's version.
    request.replace(request.find("HTTP/1.1"), 8, std::string("HTTP/") + c.version);
    // The header goes right after the request line, which ends at the first CRLF.
    request.insert(request.find("\r\n") + 2, std::string("Expect: ") + c.expect + "\r\n");
    // head_end points just past the blank line, so the head can be sent alone while the body
    // waits.
    const std::size_t head_end = request.find("\r\n\r\n") + 4;
    test_support::TcpConnection client(server->port());
    ASSERT_TRUE(client.Send(request.substr(0, head_end)));
    if (c.go_ahead) {
      EXPECT_EQ(client.ReceiveExactly(kContinue.size(), 5s), kContinue);
    } else if (c.needs_body) {
      // 300 ms of silence show the server neither sent a go-ahead nor answered before the body
      // arrived.
      EXPECT_EQ(client.ReceiveSome(300ms), "");
    }
    if (c.needs_body) {
      ASSERT_TRUE(client.Send(request.substr(head_end)));
    }
    const auto answer = test_support::ParseHttpResponse(client.ReceiveAll(10s));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  {
    SCOPED_TRACE("announced over the cap");
    test_support::TcpConnection client(server->port());
    // No body is ever sent: the announced length over the cap is enough to get 413 instead of "100
    // Continue".
    client.Send(
        "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 268435457\r\n\r\n");
    const auto answer = test_support::ParseHttpResponse(client.ReceiveAll(10s));
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.body, R"({"detail":"request body too large"})");
  }
  EXPECT_EQ(server->Shutdown(), 0);
}

}  // namespace
}  // namespace service_test
