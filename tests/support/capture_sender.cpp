/*
 * Keeps every text a send function is given, under one mutex shared by that function and the
 * readers; after Fail, each send returns false and keeps nothing.
 */
#include "tests/support/capture_sender.h"

namespace test_support {

// The lambda holds `this`, so the sender must outlive every copy of the returned function.
qwen3_asr::SendFunction CaptureSender::Function() {
  return [this](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return false;
    texts_.push_back(text);
    return true;
  };
}

std::vector<std::string> CaptureSender::texts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

std::vector<nlohmann::json> CaptureSender::events() {
  std::vector<nlohmann::json> events;
  for (const std::string& text : texts()) events.push_back(nlohmann::json::parse(text));
  return events;
}

void CaptureSender::Fail() {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = true;
}

void CaptureSender::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.clear();
}

}  // namespace test_support
