#include "tests/support/realtime_harness.h"

#include <regex>

#include <gtest/gtest.h>

namespace test_support {

WorkerGate::WorkerGate(qwen3_asr::TranscriptionWorker& worker) {
  auto opened = opened_.get_future().share();
  worker.Submit(
      [opened](const std::atomic<bool>&) {
        opened.wait();
        return qwen3_asr::TranscriptionResult{};
      },
      std::make_shared<std::atomic<bool>>(false), [](auto, auto) {});
}

WorkerGate::~WorkerGate() { Open(); }

void WorkerGate::Open() {
  if (!open_) opened_.set_value();
  open_ = true;
}

void DrainWorker(qwen3_asr::TranscriptionWorker& worker) {
  worker.Transcribe([](const std::atomic<bool>&) { return qwen3_asr::TranscriptionResult{}; },
                    std::make_shared<std::atomic<bool>>(false));
}

std::vector<nlohmann::json> NumberedEvents(CaptureSender& sender) {
  static const std::regex kEventId("^evt_[0-9a-f]{32}$");
  std::vector<nlohmann::json> events = sender.events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["event_index"], static_cast<int>(i) + 1);
    EXPECT_TRUE(std::regex_match(events[i]["event_id"].get<std::string>(), kEventId));
    events[i].erase("event_index");
    events[i].erase("event_id");
  }
  return events;
}

}  // namespace test_support
