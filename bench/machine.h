#pragma once

// What the machine itself can do, measured in the benchmark's own run so that ratios against it
// hold on a noisy, shared machine: memory bandwidth and peak float32 product throughput.

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <mlx/mlx.h>

namespace bench_machine {

inline int Processors() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

__attribute__((target("avx2"))) inline std::uint64_t ReadAvx2(const char* data, std::size_t bytes) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (std::size_t i = 0; i + 128 <= bytes; i += 128) {
    a = _mm256_xor_si256(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i)));
    b = _mm256_xor_si256(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 32)));
    c = _mm256_xor_si256(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 64)));
    d = _mm256_xor_si256(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(data + i + 96)));
  }
  const __m256i all = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  return static_cast<std::uint64_t>(_mm256_extract_epi64(all, 0));
}

inline std::uint64_t ReadPlain(const char* data, std::size_t bytes) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  for (std::size_t i = 0; i + 32 <= bytes; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, data + i, 32);
    a ^= w[0];
    b ^= w[1];
    c ^= w[2];
    d ^= w[3];
  }
  return a ^ b ^ c ^ d;
}

// Bytes per second of a streaming read by every processor at once over `bytes` (far more than
// the caches hold), the best of `rounds`.
inline double ReadBandwidth(std::size_t bytes = std::size_t{1} << 31, int rounds = 4) {
  const int threads = Processors();
  const std::size_t slice = bytes / threads / 4096 * 4096;
  std::unique_ptr<char[]> buffer(new (std::align_val_t{4096}) char[slice * threads]);
  // Touched by the thread that will read it, so every page exists before timing.
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { std::memset(buffer.get() + slice * t, t + 1, slice); });
  }
  for (auto& w : workers) w.join();
  const bool avx2 = __builtin_cpu_supports("avx2");
  double best = 0;
  std::vector<std::uint64_t> sink(threads);
  for (int round = 0; round < rounds; ++round) {
    workers.clear();
    const auto begin = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        const char* data = buffer.get() + slice * t;
        sink[t] = avx2 ? ReadAvx2(data, slice) : ReadPlain(data, slice);
      });
    }
    for (auto& w : workers) w.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    best = std::max(best, static_cast<double>(slice) * threads / seconds);
  }
  return best;
}

// Multiply-adds times two per second of MLX's float32 product of two [n, n] matrices, the best
// of `rounds`: the product path every program uses, on all the threads it uses.
inline double ProductFlops(int n = 4096, int rounds = 3) {
  namespace mx = mlx::core;
  const auto a = mx::random::normal({n, n}), b = mx::random::normal({n, n});
  mx::eval(a, b);
  mx::eval(mx::matmul(a, b));
  double best = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto begin = std::chrono::steady_clock::now();
    mx::eval(mx::matmul(a, b));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    best = std::max(best, 2.0 * n * n * static_cast<double>(n) / seconds);
  }
  return best;
}

}  // namespace bench_machine
