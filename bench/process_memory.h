#pragma once

// The process's own memory figures from /proc, for benchmarks that report peak memory.

#include <fstream>
#include <string>

namespace bench_memory {

// A /proc/self/status value in bytes ("VmRSS" resident now, "VmHWM" the resident peak).
inline double StatusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0;
  }
  return 0.0;
}

// Starts a new peak of the resident size ("VmHWM").
inline void ResetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench_memory
