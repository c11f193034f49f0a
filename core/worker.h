#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/transcription_types.h"

namespace qwen3_asr {

// The single model thread of a server. The model is loaded on this thread and every job runs on
// it afterwards, one at a time, in submission order; completion callbacks run there too.
class TranscriptionWorker {
 public:
  // The transcription to run; it polls the cancel flag and throws TranscriptionCancelled when set.
  using Work = std::function<TranscriptionResult(const std::atomic<bool>& cancel)>;
  // Receives the result, or no result and the job's exception.
  using Done = std::function<void(std::optional<TranscriptionResult>, std::exception_ptr)>;

  // One queued job; moved into the queue and out of it, never copied.
  struct Job {
    Work work;
    std::shared_ptr<std::atomic<bool>> cancel;  // shared with the submitter; never null
    Done done;
  };

  // Starts the thread, runs `init` (the model load) on it and returns once init has returned.
  // An exception from init is rethrown here unchanged, after the thread has been joined.
  explicit TranscriptionWorker(std::function<void()> init);
  // Cancels every job, lets the thread fail the queued ones through their callbacks, joins it.
  ~TranscriptionWorker();
  TranscriptionWorker(const TranscriptionWorker&) = delete;
  TranscriptionWorker& operator=(const TranscriptionWorker&) = delete;

  // Queues a job and returns at once. `cancel` must not be null (std::invalid_argument).
  void Submit(Work work, std::shared_ptr<std::atomic<bool>> cancel, Done done);
  // Runs a job and waits for it: its result, or its exception rethrown. With `abandoned` the wait
  // is AwaitJob's, asking it every 100 ms, and an abandoned job ends in TranscriptionCancelled.
  TranscriptionResult Transcribe(Work work, std::shared_ptr<std::atomic<bool>> cancel,
                                 const std::function<bool()>& abandoned = nullptr);
  // Sets the cancel flag of every queued job and of the running one. Jobs stay queued.
  void CancelAll();
  // "running" -> 1 while a job runs, "queued" -> queue length when jobs wait; empty when idle.
  std::map<std::string, std::int32_t> RequestStates() const;

 private:
  void Run(std::promise<void> loaded, std::function<void()> init);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::shared_ptr<std::atomic<bool>> running_cancel_;  // empty while no job runs
  bool running_ = false;   // a job was taken and its callback not yet reached
  bool stopping_ = false;  // set once by the destructor or a failed load
  std::thread thread_;
};

// Waits until `future`, the outcome of a job whose cancel flag is `cancel`, is ready. Meanwhile
// `abandoned` (when set) is asked every `interval`; its first true answer sets `cancel`, so a
// queued job is dropped when its turn comes and a running one stops at its next check, and the
// wait goes on to the job's end without asking again. True when the job was abandoned.
bool AwaitJob(const std::future<TranscriptionResult>& future, std::atomic<bool>& cancel,
              const std::function<bool()>& abandoned, std::chrono::milliseconds interval);

}  // namespace qwen3_asr
