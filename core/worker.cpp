#include "core/worker.h"

#include <cstdio>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include <mlx/mlx.h>

namespace qwen3_asr {
namespace {

// One line on standard error naming the failure by its run-time type, as every failure log does.
void LogFailure(const char* what, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", what, typeid(e).name());
  } catch (...) {
    std::fprintf(stderr, "%s\n", what);
  }
}

}  // namespace

TranscriptionWorker::TranscriptionWorker(std::function<void()> init) {
  std::promise<void> loaded;
  auto load_finished = loaded.get_future();
  thread_ = std::thread(&TranscriptionWorker::Run, this, std::move(loaded), std::move(init));
  try {
    load_finished.get();
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    throw;
  }
}

TranscriptionWorker::~TranscriptionWorker() {
  CancelAll();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TranscriptionWorker::Submit(Work work, std::shared_ptr<std::atomic<bool>> cancel, Done done) {
  if (cancel == nullptr) throw std::invalid_argument("a transcription job needs a cancel flag");
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(work), std::move(cancel), std::move(done)});
  }
  wake_.notify_one();
}

TranscriptionResult TranscriptionWorker::Transcribe(Work work,
                                                    std::shared_ptr<std::atomic<bool>> cancel,
                                                    const std::function<bool()>& abandoned) {
  auto promise = std::make_shared<std::promise<TranscriptionResult>>();
  auto future = promise->get_future();
  const std::shared_ptr<std::atomic<bool>> flag = cancel;
  Submit(std::move(work), std::move(cancel),
         [promise](std::optional<TranscriptionResult> result, std::exception_ptr error) {
           if (error) {
             promise->set_exception(error);
           } else {
             promise->set_value(std::move(*result));
           }
         });
  if (AwaitJob(future, *flag, abandoned, std::chrono::milliseconds(100))) {
    throw TranscriptionCancelled();
  }
  return future.get();
}

bool AwaitJob(const std::future<TranscriptionResult>& future, std::atomic<bool>& cancel,
              const std::function<bool()>& abandoned, std::chrono::milliseconds interval) {
  if (abandoned) {
    while (future.wait_for(interval) != std::future_status::ready) {
      if (abandoned()) {
        cancel.store(true, std::memory_order_release);
        future.wait();
        return true;
      }
    }
  }
  future.wait();
  return false;
}

void TranscriptionWorker::CancelAll() {
  std::lock_guard lock(mutex_);
  for (auto& job : queue_) job.cancel->store(true);
  if (running_cancel_) running_cancel_->store(true);
}

std::map<std::string, std::int32_t> TranscriptionWorker::RequestStates() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::int32_t> states;
  if (running_) states["running"] = 1;
  if (!queue_.empty()) states["queued"] = static_cast<std::int32_t>(queue_.size());
  return states;
}

void TranscriptionWorker::Run(std::promise<void> loaded, std::function<void()> init) {
  try {
    init();
  } catch (...) {
    loaded.set_exception(std::current_exception());
    return;
  }
  loaded.set_value();

  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      // Out of work: let the array library finish and hand its buffer cache back, so memory
      // the last job used is returned while the server idles. Not done between queued jobs.
      lock.unlock();
      try {
        mlx::core::synchronize();
        mlx::core::clear_cache();
      } catch (...) {
        LogFailure("releasing array memory failed", std::current_exception());
      }
      lock.lock();
    }
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;

    Job job = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    running_cancel_ = job.cancel;
    lock.unlock();

    std::optional<TranscriptionResult> result;
    std::exception_ptr error;
    if (job.cancel->load(std::memory_order_acquire)) {
      error = std::make_exception_ptr(TranscriptionCancelled());
    } else {
      try {
        result = job.work(*job.cancel);
      } catch (...) {
        error = std::current_exception();
      }
    }
    // The work's closure, with the samples and options it holds, is released before the
    // callback, so whoever the callback wakes finds that memory given back.
    job.work = nullptr;

    lock.lock();
    running_ = false;
    running_cancel_.reset();
    lock.unlock();

    // A callback that throws must not end the process: it is reported and the worker goes on.
    try {
      job.done(std::move(result), error);
    } catch (...) {
      LogFailure("transcription callback failed", std::current_exception());
    }
    // The callback's closure is released here.
    job = Job{};
    lock.lock();
  }
}

}  // namespace qwen3_asr
