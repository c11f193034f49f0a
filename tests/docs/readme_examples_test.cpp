// The README's examples, run exactly as a newcomer would run them: every fenced block marked
// "<!-- example: NAME -->" is taken from README.md in order and run by one shell in a fresh folder
// that holds `build/programs` and `.deps` like a checkout. Only the placeholders a reader replaces
// change: the ports become free ones and the Qwen3-ASR model folder a tiny deterministic one,
// whose every answer is "hello world hi there la!". The recording, whisper_stt and the
// voice-activity server run on the real models. The realtime example runs once more on a
// recording longer than one websocket message may carry, and on a server that falls behind.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/qwen3_asr_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

namespace fs = std::filesystem;

const fs::path kReadme = PROJECT_SOURCE_DIR "/README.md";

struct Example {
  std::string name;
  std::string language;  // "sh" or "python"
  std::string code;
};

// Every fenced block right after a "<!-- example: NAME -->" line, in the order of the file.
std::vector<Example> MarkedExamples(const std::string& markdown) {
  static const std::regex marker(R"(<!-- example: ([a-z0-9-]+) -->\n```(\w+)\n)");
  std::vector<Example> examples;
  for (auto it = std::sregex_iterator(markdown.begin(), markdown.end(), marker);
       it != std::sregex_iterator(); ++it) {
    const std::size_t start = it->position(0) + it->length(0);
    const std::size_t end = markdown.find("\n```", start - 1);
    if (end == std::string::npos) throw std::runtime_error("unclosed example " + (*it)[1].str());
    examples.push_back({(*it)[1], (*it)[2], markdown.substr(start, end + 1 - start)});
  }
  return examples;
}

// Ports nothing listens on now, all different, from the system.
std::vector<int> FreePorts(int count) {
  std::vector<int> sockets;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockets.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      break;
    }
    ports.push_back(ntohs(address.sin_port));
  }
  for (const int fd : sockets) close(fd);
  if (static_cast<int>(ports.size()) != count) throw std::runtime_error("no free port");
  return ports;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The shell script that runs the examples one after another, each after a line naming it. A
// failing command stops it (set -e), and the servers an example left running are stopped.
std::string Script(const std::vector<Example>& examples,
                   const std::map<std::string, std::string>& placeholders) {
  std::ostringstream script;
  script << "set -euo pipefail\n"
         << "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY\n"
         << "trap 'kill $(jobs -p) 2> /dev/null || true' EXIT\n";
  for (const auto& example : examples) {
    std::string code = example.code;
    for (const auto& [from, to] : placeholders) code = ReplaceAll(code, from, to);
    script << "printf '\\n=== example: %s\\n' " << example.name << "\n";
    if (example.language == "python") {
      script << "'" << PROJECT_PYTHON << "' - <<'README_EXAMPLE'\n" << code << "README_EXAMPLE\n";
    } else {
      script << code;
    }
  }
  std::string text = script.str();
  // The ports given to the servers' "--port" follow those of the URLs.
  for (const auto& [from, to] : placeholders) {
    if (from.rfind("127.0.0.1:", 0) == 0) {
      text = ReplaceAll(text, "--port " + from.substr(10), "--port " + to.substr(10));
    }
  }
  return text;
}

// A folder laid out like a checkout: `build/programs` and `.deps` linked to the real ones.
fs::path Checkout(const test_support::TempDir& folder) {
  const fs::path work = folder.path() / "checkout";
  fs::create_directories(work / "build");
  fs::create_directory_symlink(fs::path(PROGRAMS_DIR), work / "build" / "programs");
  fs::create_directory_symlink(fs::path(PROJECT_SOURCE_DIR) / ".deps", work / ".deps");
  return work;
}

// Runs `script` in `work` under a time limit of `seconds`.
test_support::ProgramRun RunScript(const test_support::TempDir& folder, const fs::path& work,
                                   const std::string& script, int seconds) {
  const fs::path script_path = folder.Write("examples.sh", "cd '" + work.string() + "'\n" + script);
  return test_support::RunProgram("/usr/bin/timeout",
                                  {std::to_string(seconds), "/bin/bash", script_path},
                                  std::chrono::seconds(seconds + 20));
}

// The examples of these names, in the README's order.
std::vector<Example> ExamplesNamed(const std::vector<std::string>& names) {
  auto examples = MarkedExamples(test_support::ReadFile(kReadme));
  std::erase_if(examples, [&](const Example& e) {
    return std::find(names.begin(), names.end(), e.name) == names.end();
  });
  return examples;
}

// What each example printed, by name.
std::map<std::string, std::string> OutputsByExample(const std::string& output) {
  std::map<std::string, std::string> outputs;
  std::string* current = nullptr;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("=== example: ", 0) == 0) {
      current = &outputs[line.substr(13)];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
  }
  return outputs;
}

TEST(ReadmeExamples, RunAsWritten) {
  const auto examples = MarkedExamples(test_support::ReadFile(kReadme));

  // What each example must print (lower case); every one must be in the README.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"recording", {}},
      {"whisper", {"\"text\":", "short test", "speech server"}},
      {"server", {}},
      {"curl", {"{\"text\":\"", "hello world hi there la!\"}"}},
      {"openai", {"hello world hi there la!"}},
      {"realtime", {"transcription.segment", "transcription.completed hello world hi there la!"}},
      {"stop", {}},
      {"vad-server", {"\"sample_rate\":16000", "\"timestamps\":[{\"start\":"}},
  };
  for (const auto& [name, _] : expected) {
    EXPECT_TRUE(std::any_of(examples.begin(), examples.end(),
                            [&](const Example& e) { return e.name == name; }))
        << "README.md has no example marked " << name;
  }

  const test_support::TempDir folder;
  const fs::path model = folder.path() / "qwen3-asr";
  test_support::WriteDeterministicQwen3Asr(model, test_support::kHelloWorldSuccessors);
  const fs::path work = Checkout(folder);

  const auto ports = FreePorts(2);
  const std::map<std::string, std::string> placeholders = {
      {"~/models/Qwen3-ASR-0.6B", model.string()},
      {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(ports[0])},
      {"127.0.0.1:8081", "127.0.0.1:" + std::to_string(ports[1])},
  };
  const std::string script = Script(examples, placeholders);
  const auto run = RunScript(folder, work, script, 300);
  ASSERT_EQ(run.status, 0) << "script:\n" << script << "\noutput:\n" << run.out << run.err;
  EXPECT_TRUE(fs::exists(work / "speech.wav"));

  const auto outputs = OutputsByExample(run.out);
  for (const auto& [name, needles] : expected) {
    const auto found = outputs.find(name);
    const std::string text = found == outputs.end() ? "" : Lower(found->second);
    for (const auto& needle : needles) {
      EXPECT_NE(text.find(needle), std::string::npos)
          << "example " << name << " did not print " << needle << "; it printed:\n" << text;
    }
  }
}

TEST(ReadmeExamples, ServerWaitGivesUpWhenTheServerExits) {
  // The server example alone, on a model folder that does not exist: the server exits at once
  // and the wait must end with a failure instead of polling for ever.
  const auto examples = ExamplesNamed({"server"});
  ASSERT_EQ(examples.size(), 1u) << "README.md has no example marked server";

  const test_support::TempDir folder;
  const fs::path work = Checkout(folder);
  const auto ports = FreePorts(1);
  const std::string script =
      Script(examples, {{"~/models/Qwen3-ASR-0.6B", (folder.path() / "missing").string()},
                        {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(ports[0])}});
  const auto run = RunScript(folder, work, script, 30);
  EXPECT_NE(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.status, 124) << "the wait did not give up; script:\n" << script;
  EXPECT_NE(run.err.find("model load failed: cannot read"), std::string::npos) << run.err;
}

// A sitecustomize module for the example's Python: it lowers the keepalive of the `websockets`
// client (a ping every 20 s, given up 20 s later) to 0.5 s and 0.5 s where the caller sets none,
// so that a client that keeps keepalive on fails within seconds, not 40, when the server answers
// its pings late.
constexpr char kQuickKeepalive[] = R"(from websockets.asyncio.client import connect

defaults = connect.__init__.__kwdefaults__
if "ping_interval" not in defaults or "ping_timeout" not in defaults:
    raise SystemExit("sitecustomize: websockets' connect() has no keepalive defaults to lower")
defaults.update(ping_interval=0.5, ping_timeout=0.5)
)";

TEST(ReadmeExamples, RealtimeExampleCompletesOnLongRecordingsAndSlowServers) {
  const auto examples = ExamplesNamed({"server", "realtime", "stop"});
  ASSERT_EQ(examples.size(), 3u) << "README.md lacks the server, realtime or stop example";

  struct Case {
    const char* name;
    double seconds;              // of the recording
    const char* server_options;  // after the model folder on the server's command line
  };
  const Case cases[] = {
      // 400 s of PCM16 in base64 is over 16 MiB, more than one websocket message may carry, so
      // the example must send it in parts.
      {"a recording longer than one message", 400.0, ""},
      // 600 segments of 0.1 s, decoded one by one before the next message is read: the client
      // sends everything at once, and its pings are read seconds after they arrive.
      {"a server that falls behind", 60.0, " --max-segment-seconds 0.1"},
  };
  const test_support::TempDir folder;
  const fs::path model = folder.path() / "qwen3-asr";
  test_support::WriteDeterministicQwen3Asr(model, test_support::kHelloWorldSuccessors);
  const fs::path work = Checkout(folder);
  fs::create_directory(folder.path() / "python");
  folder.Write("python/sitecustomize.py", kQuickKeepalive);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder.Write("checkout/speech.wav", test_support::WavBytes(test_support::Tone(c.seconds)));
    const auto ports = FreePorts(1);
    const std::string script =
        "export PYTHONPATH='" + (folder.path() / "python").string() + "'\n" +
        Script(examples, {{"~/models/Qwen3-ASR-0.6B", model.string() + c.server_options},
                          {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(ports[0])}});
    const auto run = RunScript(folder, work, script, 60);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("transcription.completed hello world hi there la! hello world"),
              std::string::npos)
        << run.out;
  }
}

}  // namespace
