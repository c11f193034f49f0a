#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/sortformer_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/websocket_client.h"

// Shared by the black-box tests of the diarization service: tiny model directories, the test
// server started on them, and the websocket exchanges.
namespace diarization_test {

inline const std::string kServer = DIARIZATION_SERVER;
inline constexpr char kStream[] = "/v1/diarization/stream";
inline constexpr int kText = 1;
inline constexpr int kBinary = 2;
inline constexpr int kContinuation = 0;
inline constexpr int kClose = 8;
inline constexpr int kPing = 9;
inline constexpr int kPong = 10;

// A tiny Sortformer directory with the default cache settings (240639 samples per feed at
// most, 1500 positions), or the given fixture and tensors.
class ModelDir {
 public:
  ModelDir() {
    test_support::WriteSortformerDir(dir_.path(), test_support::DefaultCacheSortformer());
  }
  ModelDir(const test_support::SortformerFixture& fixture, const test_support::Tensors& tensors) {
    test_support::WriteSortformerDir(dir_.path(), fixture, tensors);
  }
  std::string path() const { return dir_.path().string(); }
  const test_support::TempDir& dir() const { return dir_; }

 private:
  test_support::TempDir dir_;
};

inline std::unique_ptr<test_support::ServerProcess> Start(const ModelDir& model,
                                                          std::vector<std::string> arguments = {}) {
  arguments.insert(arguments.begin(), {"--model-path", model.path()});
  return std::make_unique<test_support::ServerProcess>(kServer, arguments);
}

// Samples that give exactly `frames` output frames: 8 * frames feature frames.
inline int SamplesFor(int frames) { return 1280 * frames - 1; }

inline std::vector<float> Noise(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> samples(count);
  for (float& x : samples) x = normal(generator);
  return samples;
}

// Float32 little-endian bytes (the platform's own order).
inline std::string Bytes(const std::vector<float>& samples) {
  std::string bytes(samples.size() * 4, '\0');
  if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

inline nlohmann::json Health(int port) { return test_support::HealthRequestStates(port); }
inline bool AwaitStates(int port, const nlohmann::json& expected,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return test_support::AwaitRequestStates(port, expected, timeout);
}

inline std::unique_ptr<test_support::WebsocketClient> Open(int port, const std::string& query = "",
                                                           int receive_buffer_bytes = 0) {
  auto client = std::make_unique<test_support::WebsocketClient>(port, receive_buffer_bytes);
  const int status = client->Upgrade(std::string(kStream) + query);
  if (status != 101) return nullptr;
  return client;
}

// Sends one feed and returns the reply's text, or no value when none comes.
inline std::optional<std::string> FeedText(test_support::WebsocketClient& client,
                                           const std::vector<float>& samples) {
  if (!client.SendFrame(kBinary, Bytes(samples))) return std::nullopt;
  return client.ReadText(std::chrono::seconds(20));
}

inline nlohmann::ordered_json FeedJson(test_support::WebsocketClient& client,
                                       const std::vector<float>& samples) {
  const auto text = FeedText(client, samples);
  if (!text) return "(no reply)";
  return nlohmann::ordered_json::parse(*text);
}

}  // namespace diarization_test
