#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

// Shared by the black-box tests of the service frame: a model directory for the fake kinds and
// the fake server started on it.
namespace service_test {

inline const std::string kFakeServer = FAKE_SERVER;

// A model directory whose "fake_model.json" holds `settings`.
class FakeModelDir {
 public:
  explicit FakeModelDir(const nlohmann::json& settings = nlohmann::json::object()) {
    dir_.Write("fake_model.json", settings.dump());
  }
  std::string path() const { return dir_.path().string(); }
  const test_support::TempDir& dir() const { return dir_; }

 private:
  test_support::TempDir dir_;
};

inline std::unique_ptr<test_support::ServerProcess> StartFake(
    const FakeModelDir& model, std::vector<std::string> arguments = {}) {
  arguments.insert(arguments.begin(), {"--model-path", model.path()});
  return std::make_unique<test_support::ServerProcess>(kFakeServer, arguments);
}

// One second of a 440 Hz tone as a PCM16 WAV file.
inline std::string ToneWav() { return test_support::WavBytes(test_support::Tone(1.0)); }

// A transcription upload with a WAV "file" part and the given extra fields.
inline std::string Upload(const std::vector<test_support::FormPart>& fields) {
  std::vector<test_support::FormPart> parts = {{"file", ToneWav(), "a.wav"}};
  parts.insert(parts.end(), fields.begin(), fields.end());
  return test_support::MultipartRequest("/v1/audio/transcriptions", parts);
}

// Runs a server with arguments it must refuse: status 2, "<program>: <message>" on standard
// error and nothing else.
inline void ExpectArgumentError(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::string& message) {
  test_support::ChildProcess child(program, arguments);
  ASSERT_EQ(child.Wait(std::chrono::seconds(10)), 2);
  EXPECT_EQ(child.RestOfStderr(), program + ": " + message + "\n");
  EXPECT_EQ(child.RestOfStdout(), "");
}

inline nlohmann::json Health(int port) { return test_support::HealthRequestStates(port); }
inline bool AwaitStates(int port, const nlohmann::json& expected,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return test_support::AwaitRequestStates(port, expected, timeout);
}

}  // namespace service_test
