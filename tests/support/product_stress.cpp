/*
 * Stress-tests concurrent matrix products. Cases computes nine products with their expected values
 * once, before any thread starts. RunProductStress then has several threads evaluate them in
 * rotation until a deadline, counting results and mismatches in shared atomics. A Case couples a
 * callable that builds the product on a given stream with the values it must give. The waiting
 * thread polls a finished counter instead of joining at once, so a thread stuck inside MLX is
 * reported as a hang rather than blocking the test.
 */
#include "tests/support/product_stress.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <mlx/mlx.h>

#include "core/row_product.h"
#include "tests/support/model_dir.h"

namespace test_support {

namespace {

namespace mx = mlx::core;

struct Case {
  // The product on a given stream, and what it must give.
  std::function<mx::array(const mx::Stream&, std::size_t round)> run;
  std::vector<float> expected;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // The fixed seed means every run checks the same inputs.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (const auto& [m, n, k] : std::vector<std::tuple<int, int, int>>{
           {1, 64, 64}, {5, 7, 9}, {200, 96, 80}, {33, 400, 160}, {256, 256, 256}}) {
    std::vector<float> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(k) * n);
    for (auto& v : a) v = uniform(rng);
    for (auto& v : b) v = uniform(rng);
    // The reference is a triple loop summed in double precision and rounded to float once at the
    // end.
    std::vector<float> expected(static_cast<std::size_t>(m) * n);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < n; ++j) {
        double sum = 0;
        for (int p = 0; p < k; ++p) sum += static_cast<double>(a[i * k + p]) * b[p * n + j];
        expected[static_cast<std::size_t>(i) * n + j] = static_cast<float>(sum);
      }
    }
    mx::array left(a.data(), {m, k}), right(b.data(), {k, n});
    // The right factor also as the transposed view of its transpose: MLX then passes the
    // transposed layout to the product.
    mx::array flipped = mx::contiguous(mx::transpose(right));
    mx::eval(left, right, flipped);
    // Here round is the pass count through the case list, so each thread alternates between the
    // plain factor and the transposed view on successive passes.
    cases.push_back({[=](const mx::Stream& s, std::size_t round) {
                       return mx::matmul(left, round % 2 ? right : mx::transpose(flipped, s), s);
                     },
                     std::move(expected)});
  }
  // Weight products: one row and many, bfloat16 and 4-bit weights.
  const auto weight = RandomArray({1536, 512}, 5, 0.05f);
  const auto half = mx::astype(weight, mx::bfloat16);
  const auto packed = mx::quantize(weight, 64, 4);
  for (const int rows : {1, 48}) {
    const auto x = RandomArray({rows, 512}, 6 + rows, 1.0f);
    // The expected dense product uses the bfloat16 weights widened back to float32. The product
    // under test then works from the same rounded weights, and only arithmetic error remains.
    const auto widened = mx::astype(half, mx::float32);
    const auto dense = mx::matmul(x, mx::transpose(widened));
    // The group size of 64 and the 4 bits match both the quantize call and the
    // QuantizedWeightProduct call below.
    const auto quantized = mx::quantized_matmul(x, packed[0], packed[1], packed[2],
                                                /*transpose=*/true, 64, 4, "affine");
    mx::eval(dense, quantized);
    cases.push_back({[=](const mx::Stream&, std::size_t) { return qwen3_asr::WeightProduct(x, half); },
                     FloatValues(dense)});
    cases.push_back({[=](const mx::Stream&, std::size_t) {
                       return qwen3_asr::QuantizedWeightProduct(x, packed[0], packed[1], packed[2],
                                                                64);
                     },
                     FloatValues(quantized)});
  }
  return cases;
}

}  // namespace

ProductStressResult RunProductStress(int callers, std::chrono::milliseconds duration) {
  // Shared with the callers, which a hang leaves running.
  struct Shared {
    std::vector<Case> cases = Cases();
    std::atomic<long> products{0};
    std::atomic<long> wrong{0};
    std::atomic<int> finished{0};
  };
  // Each thread holds its own shared_ptr copy, so the cases and counters outlive this function
  // when hung threads are detached.
  auto shared = std::make_shared<Shared>();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([shared, deadline, t] {
      const mx::Stream stream = mx::new_stream(mx::Device::cpu);
      // Weight products run on the thread's default stream; MLX gives each thread its own.
      for (std::size_t round = t; std::chrono::steady_clock::now() < deadline; ++round) {
        const Case& c = shared->cases[round % shared->cases.size()];
        mx::array y = c.run(stream, round / shared->cases.size());
        mx::eval(y);
        const float* values = y.data<float>();
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
          // The tolerance is relative plus absolute: an expected 2.0 allows a difference of 0.003,
          // and an expected 0 allows 0.001. The break counts a product as wrong at most once.
          if (std::abs(values[i] - c.expected[i]) > 1e-3f * (1.0f + std::abs(c.expected[i]))) {
            shared->wrong.fetch_add(1);
            break;
          }
        }
        shared->products.fetch_add(1);
      }
      shared->finished.fetch_add(1);
    });
  }
  ProductStressResult result;
  // The threads are given up on a minute past the deadline. Detaching is required because
  // destroying a joinable std::thread terminates the program.
  const auto limit = deadline + std::chrono::seconds(60);
  while (shared->finished.load() < callers) {
    if (std::chrono::steady_clock::now() > limit) {
      result.hung = true;
      for (auto& thread : threads) thread.detach();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!result.hung) {
    for (auto& thread : threads) thread.join();
  }
  // After a hang, these counts are whatever the detached threads had reached when they were read.
  result.products = shared->products.load();
  result.wrong = shared->wrong.load();
  return result;
}

}  // namespace test_support
