#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/realtime_connection.h"

namespace test_support {

// Every message a realtime session writes, kept for the test and parsed on demand; sends can be
// made to fail. Safe to use from the websocket and worker threads at once.
class CaptureSender {
 public:
  qwen3_asr::SendFunction Function();
  std::vector<std::string> texts();
  std::vector<nlohmann::json> events();
  void Fail();
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  bool failing_ = false;
};

}  // namespace test_support
