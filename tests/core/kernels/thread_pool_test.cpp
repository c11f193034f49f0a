#include "core/kernels/thread_pool.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

namespace {

namespace mx = mlx::core;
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

// Several threads, each evaluating MLX products on a stream of its own, for a few seconds: the
// shapes range from one that runs on the caller alone to ones split over the whole pool, so
// every caller both waits for and works on other callers' blocks. Each result is checked against
// a double-precision sum computed once beforehand. A hang aborts the test after a minute.
TEST(ThreadPool, ConcurrentProductsFromManyStreamsStayExact) {
  struct Case {
    int m, n, k;
    mx::array a, b;
    std::vector<float> expected;
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<Case> cases;
  for (const auto& [m, n, k] : std::vector<std::tuple<int, int, int>>{
           {1, 64, 64}, {5, 7, 9}, {200, 96, 80}, {33, 400, 160}, {256, 256, 256}}) {
    std::vector<float> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(k) * n);
    for (auto& v : a) v = uniform(rng);
    for (auto& v : b) v = uniform(rng);
    std::vector<float> expected(static_cast<std::size_t>(m) * n);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int p = 0; p < k; ++p) sum += static_cast<double>(a[i * k + p]) * b[p * n + j];
        expected[static_cast<std::size_t>(i) * n + j] = static_cast<float>(sum);
      }
    }
    Case c{m, n, k, mx::array(a.data(), {m, k}), mx::array(b.data(), {k, n}), std::move(expected)};
    mx::eval(c.a, c.b);
    cases.push_back(std::move(c));
  }

  constexpr int kCallers = 6;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> wrong{0};
  std::atomic<long> products{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      const mx::Stream stream = mx::new_stream(mx::Device::cpu);
      for (std::size_t round = t; std::chrono::steady_clock::now() < deadline; ++round) {
        const Case& c = cases[round % cases.size()];
        // A transposed view makes MLX pass the transposed layout to the product.
        const mx::array b = round % 2 ? c.b : mx::transpose(mx::transpose(c.b, stream), stream);
        mx::array y = mx::matmul(c.a, mx::contiguous(b, /*allow_col_major=*/false, stream), stream);
        if (round % 3 == 0) y = mx::matmul(c.a, mx::transpose(mx::transpose(c.b)), stream);
        mx::eval(y);
        const float* values = y.data<float>();
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
          if (std::abs(values[i] - c.expected[i]) > 1e-3f) {
            wrong.fetch_add(1);
            break;
          }
        }
        products.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  }
  const auto limit = deadline + std::chrono::seconds(60);
  while (finished.load() < kCallers) {
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "products still running a minute after the deadline: a hang";
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(products.load(), kCallers);
}

}  // namespace
