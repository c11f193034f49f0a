#pragma once

// Small pieces the model benchmarks share: a speech-like signal, a wall clock in seconds and the
// process's peak resident set.

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace bench_support {

// A 220 Hz tone whose loudness swings three times a second, at 16 kHz.
inline std::vector<float> Speechlike(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000.0));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * t) *
                                    (0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t)));
  }
  return samples;
}

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline double PeakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace bench_support
