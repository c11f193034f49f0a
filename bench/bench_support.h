#pragma once

// Small pieces the model benchmarks share: a wall clock in seconds and the process's peak
// resident set.

#include <sys/resource.h>

#include <chrono>

namespace bench_support {

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline double PeakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace bench_support
