// Start-up, readiness and every way a server ends, seen from outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <regex>

#include <gtest/gtest.h>

#include "tests/service/fake_server_harness.h"
#include "tests/support/child_process.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;

// Each case starts a fresh server from the same model directory. It checks the ready event's key
// order and values, and that "/v1/models" reports the same name, before shutting down with status
// 0.
TEST(ServeLifecycle, ReadyEventNamesTheServer) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string name_pattern;
  };
  // A generated name is the model kind (fake_asr unless "--model-kind" says otherwise) followed by
  // twelve lowercase hex digits. An empty "--model-name" counts as no name given.
  const Case cases[] = {
      {"generated name", {}, "tavu-fake_asr-[0-9a-f]{12}"},
      {"empty name is generated", {"--model-name", ""}, "tavu-fake_asr-[0-9a-f]{12}"},
      {"second kind", {"--model-kind", "fake_silent"}, "tavu-fake_silent-[0-9a-f]{12}"},
      {"given name", {"--model-name", "my-model", "--startup-timeout-s", "x"}, "my-model"},
  };
  const FakeModelDir model;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartFake(model, c.arguments);
    // ordered_json keeps the keys in the order the server wrote them, which the key-list
    // comparison below depends on; plain json would sort them.
    const auto ready = nlohmann::ordered_json::parse(server->ready_line());
    std::vector<std::string> keys;
    for (const auto& item : ready.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "host", "port", "model_name", "server_pid",
                                              "startup_s"}));
    EXPECT_EQ(ready["host"], "127.0.0.1");
    EXPECT_GT(ready["port"].get<int>(), 0);
    // The pid in the event must be the very child the harness spawned.
    EXPECT_EQ(ready["server_pid"].get<int>(), server->process().pid());
    EXPECT_TRUE(
        std::regex_match(ready["model_name"].get<std::string>(), std::regex(c.name_pattern)))
        << ready["model_name"];
    ASSERT_TRUE(ready["startup_s"].is_number_float());
    // Example: 0.137 s becomes 137 ms, within 1e-6 of its rounding, while 0.1374 s would give
    // 137.4 ms and fail.
    const double startup_ms = ready["startup_s"].get<double>() * 1000.0;
    EXPECT_NEAR(startup_ms, std::round(startup_ms), 1e-6);  // rounded to milliseconds
    // The name in "/v1/models" is the one announced.
    const auto models =
        test_support::HttpExchange(server->port(), test_support::HttpRequest("GET", "/v1/models"));
    // Only the first entry of "data" is compared with the announced name.
    EXPECT_EQ(nlohmann::json::parse(models.body)["data"][0]["id"], ready["model_name"]);
    EXPECT_EQ(server->Shutdown(), 0);
  }
}

// The byte 0xFF cannot appear in UTF-8. Both the ready event and "/v1/models" must carry it as the
// replacement character U+FFFD (EF BF BD), so their JSON stays parseable.
TEST(ServeLifecycle, InvalidUtf8InTheNameKeepsEventsValid) {
  const FakeModelDir model;
  auto server = StartFake(model, {"--model-name", "bad\xFF name"});
  EXPECT_EQ(server->ready()["model_name"], "bad\xEF\xBF\xBD name");
  const auto models =
      test_support::HttpExchange(server->port(), test_support::HttpRequest("GET", "/v1/models"));
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(nlohmann::json::parse(models.body)["data"][0]["id"], "bad\xEF\xBF\xBD name");
  EXPECT_EQ(server->Shutdown(), 0);
}

// Without "--supervised" no JSON events are written. The server announces itself in one
// human-readable stderr line, and a signal is what stops it.
TEST(ServeLifecycle, WithoutSupervisionReportsOnStandardError) {
  const FakeModelDir model;
  ChildProcess child(kFakeServer, {"--model-path", model.path(), "--model-name", "m"});
  // The 20 s allow for the model load; an empty optional means no line arrived in time.
  const auto line = child.ReadStderrLine(20s);
  ASSERT_TRUE(line.has_value());
  std::smatch match;
  // No "--port" is passed, so the captured group is the port the server picked itself. The startup
  // time may be printed in exponent form, hence "e" and "-" in its character class.
  ASSERT_TRUE(std::regex_match(
      *line, match, std::regex("serving m on 127\\.0\\.0\\.1:([0-9]+) after [0-9.e-]+ s")))
      << *line;
  const int port = std::stoi(match[1]);
  // Standard input means nothing here: closing it does not stop the server.
  child.CloseStdin();
  // The pause gives the server time to react to end of input, if it did, before it is asked for
  // "/health".
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test_support::HttpExchange(port, test_support::HttpRequest("GET", "/health")).status,
            200);
  child.Signal(SIGTERM);
  // Wait yields the exit status, or no value on timeout. The empty stdout and stderr below show
  // that this mode writes no stop event or closing line.
  EXPECT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(child.RestOfStdout(), "");
  EXPECT_EQ(child.RestOfStderr(), "");
}

// Each case stops a fresh supervised server in a different way. Only the shutdown command makes it
// print the stopped event; every other path exits silently, and all of them exit with status 0.
TEST(ServeLifecycle, EveryStopPathEndsWithStatusZero) {
  struct Case {
    const char* name;
    std::function<void(ChildProcess&)> stop;
    std::string rest_of_stdout;
  };
  const Case cases[] = {
      {"shutdown command",
       [](ChildProcess& child) {
         // Lines that are not a shutdown command are ignored.
         child.WriteStdin("[1,2]\n{\"command\":5}\nnot json\n{\"command\":\"restart\"}\n{}\n");
         // Extra keys beside "command" are allowed. This line alone stops the server after the
         // five ignored lines written before it.
         child.WriteStdin("{\"command\":\"shutdown\",\"why\":1}\n");
       },
       "{\"event\":\"stopped\"}\n"},
      {"shutdown without a newline",
       [](ChildProcess& child) {
         // With no newline, the command is only complete at end of input, so stdin is closed right
         // after it.
         child.WriteStdin("{\"command\":\"shutdown\"}");
         child.CloseStdin();
       },
       "{\"event\":\"stopped\"}\n"},
      {"end of input", [](ChildProcess& child) { child.CloseStdin(); }, ""},
      {"SIGHUP", [](ChildProcess& child) { child.Signal(SIGHUP); }, ""},
      {"SIGINT", [](ChildProcess& child) { child.Signal(SIGINT); }, ""},
      {"SIGQUIT", [](ChildProcess& child) { child.Signal(SIGQUIT); }, ""},
      {"SIGTERM", [](ChildProcess& child) { child.Signal(SIGTERM); }, ""},
  };
  const FakeModelDir model;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartFake(model);
    auto& child = server->process();
    c.stop(child);
    // Comparing with 0 fails both on a nonzero status and on a timeout, which yields no value.
    EXPECT_EQ(child.Wait(10s), 0);
    EXPECT_EQ(child.RestOfStdout(), c.rest_of_stdout);
    EXPECT_EQ(child.RestOfStderr(), "");
  }
}

// A stop that arrives while the model is still loading must end the process within 2 s with status
// 0. Only the shutdown command also writes the stopped event.
TEST(ServeLifecycle, StopWhileLoadingEndsAtOnce) {
  // A named pipe as the model file: opening it blocks until a writer comes, which never happens.
  const test_support::TempDir blocked;
  // 0600 restricts the pipe to its owner; if mkfifo fails, the test ends before any server starts.
  ASSERT_EQ(mkfifo((blocked.path() / "fake_model.json").c_str(), 0600), 0);
  // load_delay_ms of 60000 keeps the load busy for a minute, far longer than the 2 s a stop may
  // take.
  const FakeModelDir slow(nlohmann::json{{"load_delay_ms", 60000}});
  struct Case {
    const char* name;
    std::string directory;
    std::function<void(ChildProcess&)> stop;
    std::string stdout_text;
  };
  const Case cases[] = {
      {"SIGTERM, blocked load", blocked.path().string(),
       [](ChildProcess& child) { child.Signal(SIGTERM); }, ""},
      {"SIGINT, slow load", slow.path(), [](ChildProcess& child) { child.Signal(SIGINT); }, ""},
      {"shutdown, blocked load", blocked.path().string(),
       [](ChildProcess& child) { child.WriteStdin("{\"command\":\"shutdown\"}\n"); },
       "{\"event\":\"stopped\"}\n"},
      {"end of input, slow load", slow.path(), [](ChildProcess& child) { child.CloseStdin(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child is started directly, so nothing waits here for a ready event that cannot come
    // while the load is running.
    ChildProcess child(kFakeServer, {"--supervised", "--model-path", c.directory});
    // The 200 ms let the child reach its load; Wait(0ms) returning no value shows it has not
    // exited yet.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(child.Wait(0ms).has_value());  // still loading
    const auto stopped_at = std::chrono::steady_clock::now();
    c.stop(child);
    EXPECT_EQ(child.Wait(5s), 0);
    // The clock starts just before the stop, so the time spent loading beforehand is not counted.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
    EXPECT_EQ(child.RestOfStdout(), c.stdout_text);
    EXPECT_EQ(child.RestOfStderr(), "");
  }
}

// A load failure exits with status 1. Supervised, the reason goes into one "failed" JSON line on
// stdout; by hand, it goes into a stderr line. The other stream stays empty in both cases.
TEST(ServeLifecycle, LoadFailureEndsWithStatusOne) {
  const FakeModelDir failing(nlohmann::json{{"load_error", "bad weights"}});
  const test_support::TempDir empty;
  const test_support::TempDir broken;
  // The 0xFF byte inside the JSON string makes the file fail to parse.
  broken.Write("fake_model.json", "{\"load_error\":\"x\xFF\"}");
  struct Case {
    const char* name;
    std::string directory;
    bool supervised;
    std::string reason_pattern;
  };
  const Case cases[] = {
      {"supervised", failing.path(), true, "model load failed: bad weights"},
      {"by hand", failing.path(), false, "model load failed: bad weights"},
      {"missing file", empty.path().string(), true,
       "model load failed: model directory has no fake_model\\.json"},
      // The library's message quotes the invalid bytes; the event replaces them.
      {"invalid UTF-8 in the message", broken.path().string(), true,
       "model load failed: \\[json\\.exception\\.parse_error\\.101\\].*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--model-path", c.directory};
    if (c.supervised) arguments.push_back("--supervised");
    ChildProcess child(kFakeServer, arguments);
    EXPECT_EQ(child.Wait(10s), 1);
    const std::string out = child.RestOfStdout();
    const std::string err = child.RestOfStderr();
    if (c.supervised) {
      ASSERT_EQ(out.back(), '\n');
      // If the first newline is also the last character, the output is exactly one line.
      ASSERT_EQ(out.find('\n'), out.size() - 1);  // one line
      const auto event = nlohmann::ordered_json::parse(out);
      EXPECT_EQ(event.begin().key(), "event");
      EXPECT_EQ(event["event"], "failed");
      // Two keys only: "event" first (checked above), then "reason".
      EXPECT_EQ(event.size(), 2u);
      EXPECT_TRUE(
          std::regex_match(event["reason"].get<std::string>(), std::regex(c.reason_pattern)))
          << event["reason"];
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "");
      ASSERT_FALSE(err.empty());
      // The final character (the newline) is dropped first. regex_match then needs the whole rest
      // to fit, and "." never matches a newline, so a second line would fail.
      EXPECT_TRUE(std::regex_match(err.substr(0, err.size() - 1), std::regex(c.reason_pattern)))
          << err;
    }
  }
}

// Each listen failure exits with status 1 and a "cannot listen on host:port" reason that repeats
// the host and port exactly as given.
TEST(ServeLifecycle, ListenFailureReturnsStatusOne) {
  // A port this test holds, so the server cannot take it.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof(address);
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  // ntohs converts the port from network byte order before it becomes the "--port" text.
  const std::string taken = std::to_string(ntohs(address.sin_port));

  const FakeModelDir model;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool supervised;
    std::string reason;
  };
  // Cases without "--port" show port 0 in the reason, the port the server was asked for.
  const Case cases[] = {
      {"port taken, supervised",
       {"--port", taken, "--supervised"},
       true,
       "cannot listen on 127.0.0.1:" + taken},
      {"port taken, by hand", {"--port", taken}, false, "cannot listen on 127.0.0.1:" + taken},
      {"port out of range",
       {"--port", "70000", "--supervised"},
       true,
       "cannot listen on 127.0.0.1:70000"},
      // CivetWeb alone would listen on 127.0.1.0 here, and on a wrapped address for the next.
      {"host part above 255, by hand",
       {"--host", "127.0.0.256", "--port", "0"},
       false,
       "cannot listen on 127.0.0.256:0"},
      {"host part above 255, supervised",
       {"--host", "999.1.1.1", "--supervised"},
       true,
       "cannot listen on 999.1.1.1:0"},
      {"host name", {"--host", "localhost", "--supervised"}, true, "cannot listen on localhost:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--model-path", model.path()};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess child(kFakeServer, arguments);
    // A server that does listen would never close its output for the reads below.
    ASSERT_EQ(child.Wait(10s), 1);
    const std::string out = child.RestOfStdout();
    const std::string err = child.RestOfStderr();
    if (c.supervised) {
      // Supervised output must be exactly this one line, byte for byte, as ordered_json dumps it
      // with "event" before "reason".
      EXPECT_EQ(out,
                nlohmann::ordered_json({{"event", "failed"}, {"reason", c.reason}}).dump() + "\n");
    } else {
      EXPECT_EQ(out, "");
      // By hand, the reason only has to appear somewhere in stderr as a complete line.
      EXPECT_NE(err.find(c.reason + "\n"), std::string::npos) << err;
    }
  }
  // The holder closes only after every case has run, so the port stays taken for all of them.
  close(holder);
}

}  // namespace
}  // namespace service_test
