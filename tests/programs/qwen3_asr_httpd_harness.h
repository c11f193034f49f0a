#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/qwen3_asr_dir.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

// Shared by the black-box tests of qwen3_asr_httpd: the deterministic model directory and the
// server started on it.
namespace httpd_test {

inline const std::string kProgram = QWEN3_ASR_HTTPD;

// The deterministic model's transcript. Without a language it answers "language English",
// "<asr_text>" and this text; with one the prompt ends in "<asr_text>" and the text follows.
inline constexpr char kText[] = " hello world hi there la!";

// A Qwen3-ASR directory whose greedy answer is known whatever the audio.
class ModelDir {
 public:
  ModelDir() {
    test_support::WriteDeterministicQwen3Asr(dir_.path(), test_support::kHelloWorldSuccessors);
  }
  std::string path() const { return dir_.path().string(); }

 private:
  test_support::TempDir dir_;
};

inline std::unique_ptr<test_support::ServerProcess> Start(const ModelDir& model,
                                                          std::vector<std::string> arguments = {}) {
  arguments.insert(arguments.begin(), {"--model-path", model.path()});
  return std::make_unique<test_support::ServerProcess>(kProgram, arguments);
}

// A 500 Hz square wave at a quarter of full scale: loud enough to be decoded.
inline std::vector<float> SquareWave(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 32 < 16) ? 0.25f : -0.25f;
  return samples;
}

}  // namespace httpd_test
