// The pool on its own, without MLX: built a second time with ThreadSanitizer
// (thread_pool_callers_test_tsan), so that a race in the pool's hand-over of tasks fails.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernels/thread_pool.h"

namespace {

using qwen3_asr::ParallelFor;

struct Callers {
  const char* name;
  int callers;
  int pause_us;  // between a caller's loops: long enough for idle workers to fall asleep
};

// Many callers at once, each filling its own array through nested parallel loops and checking
// every value it wrote; some tasks throw. Back to back (workers watching for the next job),
// more callers than the pool has places for jobs (the rest run their loops alone), and with
// pauses (workers asleep, woken by the next job).
TEST(ThreadPoolCallers, ConcurrentNestedLoopsWriteEveryValueOnce) {
  for (const Callers c : {Callers{"back to back", 8, 0}, Callers{"more than the job places", 80, 0},
                          Callers{"pausing", 3, 1000}}) {
    SCOPED_TRACE(c.name);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    std::atomic<long> wrong{0}, loops{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < c.callers; ++t) {
      callers.emplace_back([&, t] {
        for (std::int64_t round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
          const std::int64_t outer = 1 + (round * 7 + t) % 23;
          const std::int64_t inner = 1 + (round + t) % 9;
          std::vector<std::int64_t> values(static_cast<std::size_t>(outer * inner), -1);
          ParallelFor(outer, [&](std::int64_t i) {
            ParallelFor(inner, [&](std::int64_t j) { values[i * inner + j] = i * 1000 + j; });
          });
          for (std::int64_t i = 0; i < outer; ++i) {
            for (std::int64_t j = 0; j < inner; ++j) {
              if (values[i * inner + j] != i * 1000 + j) wrong.fetch_add(1);
            }
          }
          if (round % 5 == 0) {
            try {
              ParallelFor(outer, [&](std::int64_t i) {
                if (i == outer - 1) throw std::runtime_error("last task");
              });
              wrong.fetch_add(1);
            } catch (const std::runtime_error&) {
            }
          }
          loops.fetch_add(1);
          if (c.pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.pause_us));
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(loops.load(), c.callers);
  }
}

}  // namespace
