#include "core/kernels/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/kernels/cpu_quota.h"

namespace qwen3_asr {

namespace {

// A decoding step runs a few hundred products a few microseconds apart, each split over every
// thread: waking a sleeping thread takes longer than many of them. So a worker that finds no
// job watches for the next one for a while before it sleeps, and a caller whose tasks are all
// taken watches for the last ones to end before it sleeps. Watching threads yield the processor
// between looks: when there are more runnable threads than processors (the thread building the
// next step, other programs), the thread a product waits for runs instead of a watcher. On a
// busy machine this made a 4-bit decoding step about a third faster than watching without
// yielding for 200 microseconds, and it costs an idle machine nothing.
constexpr std::chrono::microseconds kWorkerSpin{1000};
constexpr std::chrono::microseconds kCallerSpin{1000};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Polls ready() until it holds or `limit` has passed, yielding the processor every few looks;
// returns whether it held.
template <typename Ready>
bool SpinUntil(const Ready& ready, std::chrono::microseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    CpuRelax();
    if (i % 32 == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      sched_yield();
    }
  }
}

// One ParallelFor call; it lives on the caller's stack until no other thread can reach it.
struct Job {
  const std::function<void(std::int64_t)>* body = nullptr;
  std::int64_t count = 0;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> done{0};  // tasks ended
  std::mutex mutex;                   // for `finished` and `error`
  std::condition_variable finished;   // done reached count
  std::exception_ptr error;           // the first failure

  // Runs tasks until none is left, and counts them as ended.
  void Work() {
    std::int64_t ran = 0;
    std::exception_ptr failure;
    for (std::int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        (*body)(i);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      ++ran;
    }
    if (ran == 0) return;
    if (failure) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = failure;
    }
    if (done.fetch_add(ran, std::memory_order_acq_rel) + ran == count) {
      // The caller may be asleep on `finished`.
      std::lock_guard<std::mutex> lock(mutex);
      finished.notify_all();
    }
  }

  bool Done() const { return done.load(std::memory_order_acquire) == count; }
};

// The processors this process may run on, and no more than its cgroup's CPU quota allows: in a
// container limited to two processors of many, more threads would only wait for their turn.
int ProcessorCount() {
  int count = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) count = CPU_COUNT(&set);
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  if (const auto limit = ProcessCpuLimit()) count = std::min(count, *limit);
  return std::max(count, 1);
}

// Callers publish their job in a free slot; workers take tasks from any published job. A worker
// announces the job it is about to enter in its hazard cell and enters only if the job is still
// published; a caller unpublishes its job and then waits until no hazard cell names it, so no
// worker touches a job after its caller has returned. Without a free slot a caller runs all its
// tasks itself.
class Pool {
 public:
  explicit Pool(int workers) : hazards_(std::make_unique<Hazard[]>(workers)) {
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this, i] { Serve(hazards_[i].job); });
      } catch (const std::system_error&) {
        // Out of threads or memory for their stacks: the pool runs with those it has.
        break;
      }
    }
  }

  int threads() const { return static_cast<int>(threads_.size()) + 1; }

  void Run(Job& job) {
    const int slot = Publish(job);
    if (slot >= 0) {
      posted_.fetch_add(1);
      // Workers still watching see the job without a wake-up.
      if (sleeping_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (job.count > 2) {
          wake_.notify_all();
        } else {
          wake_.notify_one();
        }
      }
    }
    job.Work();
    if (slot >= 0) {
      slots_[slot].store(nullptr);
      if (!SpinUntil([&] { return job.Done(); }, kCallerSpin)) {
        std::unique_lock<std::mutex> lock(job.mutex);
        job.finished.wait(lock, [&] { return job.Done(); });
      }
      // The last workers to enter may still hold it, for a few instructions.
      for (std::size_t w = 0; w < threads_.size(); ++w) {
        for (unsigned i = 1; hazards_[w].job.load() == &job; ++i) {
          if (i % 64 == 0) {
            std::this_thread::yield();
          } else {
            CpuRelax();
          }
        }
      }
    }
    // Also orders the error's writing before its reading.
    std::lock_guard<std::mutex> lock(job.mutex);
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  static constexpr int kSlots = 64;

  struct alignas(64) Hazard {
    std::atomic<Job*> job{nullptr};
  };

  int Publish(Job& job) {
    for (int s = 0; s < kSlots; ++s) {
      Job* empty = nullptr;
      if (slots_[s].load(std::memory_order_relaxed) == nullptr &&
          slots_[s].compare_exchange_strong(empty, &job)) {
        return s;
      }
    }
    return -1;
  }

  // Works on every published job that has tasks left; returns whether it found any.
  bool WorkOnPublished(std::atomic<Job*>& hazard) {
    bool found = false;
    for (auto& slot : slots_) {
      Job* job = slot.load(std::memory_order_acquire);
      if (job == nullptr) continue;
      hazard.store(job);
      if (slot.load() == job && job->next.load(std::memory_order_relaxed) < job->count) {
        job->Work();
        found = true;
      }
      hazard.store(nullptr, std::memory_order_release);
    }
    return found;
  }

  void Serve(std::atomic<Job*>& hazard) {
    for (;;) {
      const std::uint64_t seen = posted_.load();
      if (WorkOnPublished(hazard)) continue;
      if (SpinUntil([&] { return posted_.load(std::memory_order_relaxed) != seen; }, kWorkerSpin)) {
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      sleeping_.fetch_add(1);
      wake_.wait(lock, [&] { return posted_.load() != seen; });
      sleeping_.fetch_sub(1);
    }
  }

  std::atomic<Job*> slots_[kSlots] = {};
  std::atomic<std::uint64_t> posted_{0};  // jobs ever published
  std::atomic<int> sleeping_{0};          // workers asleep on wake_ or about to be
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<Hazard[]> hazards_;  // one per worker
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

void ParallelRanges(std::int64_t count, std::int64_t step,
                    const std::function<void(std::int64_t, std::int64_t)>& body) {
  if (count <= 0) return;
  step = std::max<std::int64_t>(step, 1);
  ParallelFor((count + step - 1) / step, [&](std::int64_t range) {
    const std::int64_t begin = range * step;
    body(begin, std::min(count, begin + step));
  });
}

std::int64_t FourRangesPerThread(std::int64_t count) {
  const std::int64_t ranges = 4 * static_cast<std::int64_t>(ParallelThreads());
  return std::max<std::int64_t>(1, (count + ranges - 1) / ranges);
}

}  // namespace qwen3_asr
