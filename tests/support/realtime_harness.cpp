/*
 * Test helpers that control a TranscriptionWorker's queue and check realtime session output.
 * WorkerGate submits a job that blocks on a shared future, holding the worker busy until Open or
 * destruction. HandleWhileWorkerHeld uses the gate to check that a session's Handle waits while
 * the worker is held. DrainWorker runs an empty job through Transcribe, and NumberedEvents checks
 * and strips the numbering of captured events.
 */
#include "tests/support/realtime_harness.h"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

namespace test_support {

WorkerGate::WorkerGate(qwen3_asr::TranscriptionWorker& worker) {
  // The job holds its own copy of the shared future, so it stays valid after the gate's promise is
  // gone.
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
  // set_value may run only once; open_ keeps an explicit Open followed by the destructor from
  // setting it twice.
  if (!open_) opened_.set_value();
  open_ = true;
}

bool HandleWhileWorkerHeld(qwen3_asr::TranscriptionWorker& worker,
                           qwen3_asr::RealtimeConnection& session, const nlohmann::json& event,
                           bool close) {
  std::future<bool> handled;
  {
    WorkerGate gate(worker);
    // The lambda captures session and event by reference; both outlive it, because handled.get()
    // waits for it before this function returns.
    handled = std::async(std::launch::async, [&] { return session.Handle(event); });
    // Still pending after 300 ms means Handle waited on the held worker.
    EXPECT_EQ(handled.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    if (close) {
      // Close is expected to end the blocked Handle within 10 s, while the gate still holds the
      // worker.
      session.Close();
      EXPECT_EQ(handled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
  }
  // The gate was destroyed at the end of the block, releasing the worker, so without close Handle
  // can now finish and get returns its result.
  return handled.get();
}

void DrainWorker(qwen3_asr::TranscriptionWorker& worker) {
  // The empty job returns a default result with a fresh, unset cancel flag.
  worker.Transcribe([](const std::atomic<bool>&) { return qwen3_asr::TranscriptionResult{}; },
                    std::make_shared<std::atomic<bool>>(false));
}

std::vector<nlohmann::json> NumberedEvents(CaptureSender& sender) {
  // Compiled once; an id is "evt_" followed by exactly 32 lower-case hexadecimal digits.
  static const std::regex kEventId("^evt_[0-9a-f]{32}$");
  std::vector<nlohmann::json> events = sender.events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Indexes must run 1, 2, 3, … in capture order.
    EXPECT_EQ(events[i]["event_index"], static_cast<int>(i) + 1);
    EXPECT_TRUE(std::regex_match(events[i]["event_id"].get<std::string>(), kEventId));
    // Both fields are removed so callers can compare the rest of each event exactly.
    events[i].erase("event_index");
    events[i].erase("event_id");
  }
  return events;
}

}  // namespace test_support
