#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/realtime_connection.h"
#include "core/worker.h"
#include "tests/support/capture_sender.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// A model directory written by the test and its transcriber, loaded on the thread of its own
// worker, as a server loads it.
template <typename Transcriber>
struct WorkerModel {
  TempDir dir;
  std::unique_ptr<Transcriber> transcriber;
  std::unique_ptr<qwen3_asr::TranscriptionWorker> worker;

  explicit WorkerModel(const std::function<void(const std::filesystem::path&)>& write) {
    write(dir.path());
    worker = std::make_unique<qwen3_asr::TranscriptionWorker>(
        [this] { transcriber = std::make_unique<Transcriber>(dir.path()); });
  }
};

// A suite's models by name, made on first use. Dropped by DropSharedModels in the suite's
// TearDownTestSuite: the workers' threads must be joined before the process ends.
template <typename Transcriber>
std::map<std::string, std::unique_ptr<WorkerModel<Transcriber>>>& SharedModels() {
  static std::map<std::string, std::unique_ptr<WorkerModel<Transcriber>>> models;
  return models;
}

template <typename Transcriber>
WorkerModel<Transcriber>& SharedModel(
    const std::string& name, const std::function<void(const std::filesystem::path&)>& write) {
  auto& slot = SharedModels<Transcriber>()[name];
  if (!slot) slot = std::make_unique<WorkerModel<Transcriber>>(write);
  return *slot;
}

template <typename Transcriber>
void DropSharedModels() {
  SharedModels<Transcriber>().clear();
}

// A worker job that holds the worker until opened (at the latest when the gate goes), so the
// jobs submitted meanwhile queue behind it.
class WorkerGate {
 public:
  explicit WorkerGate(qwen3_asr::TranscriptionWorker& worker);
  ~WorkerGate();
  WorkerGate(const WorkerGate&) = delete;
  WorkerGate& operator=(const WorkerGate&) = delete;
  void Open();

 private:
  std::promise<void> opened_;
  bool open_ = false;
};

// Hands `event` (an append of more audio than a session's backlog holds) to `session` on a thread
// of its own while `worker` is held, and checks that the call still waits 300 ms later; with
// `close`, closing the session must then end the call while the worker is still held. Returns
// what Handle returned, after the worker has been let go.
bool HandleWhileWorkerHeld(qwen3_asr::TranscriptionWorker& worker,
                           qwen3_asr::RealtimeConnection& session, const nlohmann::json& event,
                           bool close);

// Returns once every job queued so far, and its completion, has run; a completion that queues
// another job is not waited for.
void DrainWorker(qwen3_asr::TranscriptionWorker& worker);

// The events sent so far without "event_id" and "event_index", after checking that the indexes
// count from 1 and the ids have the "evt_" form.
std::vector<nlohmann::json> NumberedEvents(CaptureSender& sender);

}  // namespace test_support
