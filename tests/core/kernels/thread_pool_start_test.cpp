// The pool starts once per process, so this program holds only the test that starts it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "core/kernels/thread_pool.h"

namespace {

// When no worker thread can be started (here every new thread asks for a stack larger than the
// address space), the pool runs every task on the caller instead of failing.
TEST(ThreadPoolStart, RunsOnTheCallerWhenNoThreadStarts) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_getattr_default_np(&attributes), 0);
  std::size_t usual_stack = 0;
  ASSERT_EQ(pthread_attr_getstacksize(&attributes, &usual_stack), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, std::size_t{1} << 62), 0);
  ASSERT_EQ(pthread_setattr_default_np(&attributes), 0);

  const int threads = qwen3_asr::ParallelThreads();

  ASSERT_EQ(pthread_attr_setstacksize(&attributes, usual_stack), 0);
  ASSERT_EQ(pthread_setattr_default_np(&attributes), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(threads, 1);
  std::vector<std::atomic<int>> runs(1000);
  qwen3_asr::ParallelFor(static_cast<std::int64_t>(runs.size()),
                         [&](std::int64_t i) { runs[static_cast<std::size_t>(i)].fetch_add(1); });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
}

}  // namespace
