#pragma once

// Clocks and memory figures the benchmarks report.

#include <sys/resource.h>

#include <chrono>

namespace bench_timing {

// Seconds since `since` on the steady clock.
inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The process's peak resident set so far, in MiB.
inline double PeakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace bench_timing
