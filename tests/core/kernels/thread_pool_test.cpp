#include "core/kernels/thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/product_stress.h"

namespace {

using qwen3_asr::ParallelFor;

TEST(ThreadPool, RunsEveryTaskOnceAndNests) {
  EXPECT_GE(qwen3_asr::ParallelThreads(), 1);
  for (const std::int64_t count : {0, 1, 2, 7, 1000}) {
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    ParallelFor(count, [&](std::int64_t i) {
      // Each task starts a smaller parallel loop of its own.
      std::atomic<int> inner{0};
      ParallelFor(3, [&](std::int64_t) { inner.fetch_add(1); });
      runs[static_cast<std::size_t>(i)].fetch_add(inner.load() == 3 ? 1 : 100);
    });
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

TEST(ThreadPool, RethrowsTheFirstFailureAfterEveryTaskEnded) {
  std::atomic<int> ended{0};
  EXPECT_THROW(ParallelFor(64,
                           [&](std::int64_t i) {
                             ended.fetch_add(1);
                             if (i % 8 == 3) throw std::runtime_error("task failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 64);
}

// Six threads, each evaluating products of mixed shapes and weight types on a stream of its own
// for three seconds, so that every caller both waits for and works on other callers' blocks
// (tests/support/product_stress.h). A hang aborts the test a minute after the deadline.
TEST(ThreadPool, ConcurrentProductsFromManyStreamsStayExact) {
  constexpr int kCallers = 6;
  const auto result = test_support::RunProductStress(kCallers, std::chrono::seconds(3));
  if (result.hung) {
    ADD_FAILURE() << "products still running a minute after the deadline: a hang";
    std::abort();
  }
  EXPECT_EQ(result.wrong, 0);
  EXPECT_GT(result.products, kCallers);
}

}  // namespace
