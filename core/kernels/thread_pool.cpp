#include "core/kernels/thread_pool.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qwen3_asr {

namespace {

// One ParallelFor call; it lives on the caller's stack until every thread that took it is done.
struct Job {
  const std::function<void(std::int64_t)>* body = nullptr;
  std::int64_t count = 0;
  std::atomic<std::int64_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::int64_t done = 0;     // tasks ended, under mutex
  int visitors = 0;          // workers inside the job, under mutex
  std::exception_ptr error;  // the first failure, under mutex

  // Runs tasks until none is left; returns how many this thread ran.
  void Work() {
    std::int64_t ran = 0;
    std::exception_ptr failure;
    for (std::int64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        (*body)(i);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      ++ran;
    }
    if (ran == 0 && !failure) return;
    std::lock_guard<std::mutex> lock(mutex);
    done += ran;
    if (failure && !error) error = failure;
    if (done == count) finished.notify_all();
  }
};

int ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

class Pool {
 public:
  explicit Pool(int workers) {
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Serve(); });
  }

  int threads() const { return static_cast<int>(threads_.size()) + 1; }

  void Run(Job& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(&job);
    }
    // Wake as many workers as there are tasks beyond the caller's own.
    if (job.count > 2) {
      wake_.notify_all();
    } else {
      wake_.notify_one();
    }
    job.Work();
    {
      // No worker can take the job once it has left the queue.
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (*it == &job) {
          jobs_.erase(it);
          break;
        }
      }
    }
    std::unique_lock<std::mutex> lock(job.mutex);
    job.finished.wait(lock, [&] { return job.done == job.count && job.visitors == 0; });
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      if (job->next.load() >= job->count) {
        // Every task has been taken; its caller waits for those still running.
        jobs_.pop_front();
        continue;
      }
      {
        std::lock_guard<std::mutex> visit(job->mutex);
        ++job->visitors;
      }
      lock.unlock();
      job->Work();
      {
        std::lock_guard<std::mutex> visit(job->mutex);
        --job->visitors;
        if (job->visitors == 0 && job->done == job->count) job->finished.notify_all();
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
  std::vector<std::thread> threads_;
};

Pool& ThePool() {
  // Never destroyed: workers may still be waking when the process exits.
  static Pool* pool = new Pool(ProcessorCount() - 1);
  return *pool;
}

}  // namespace

int ParallelThreads() { return ThePool().threads(); }

void ParallelFor(std::int64_t count, const std::function<void(std::int64_t)>& body) {
  if (count <= 0) return;
  if (count == 1 || ThePool().threads() == 1) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  Job job;
  job.body = &body;
  job.count = count;
  ThePool().Run(job);
}

}  // namespace qwen3_asr
