#pragma once

// Memory figures from /proc, of this process or another one, and of the machine, for benchmarks
// that report memory.

#include <fstream>
#include <string>

namespace bench_memory {

// A "Key:   value kB" line of a /proc file, in bytes; 0 when the file or the key is missing.
inline double KilobyteField(const std::string& file, const std::string& key) {
  std::ifstream status(file);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0;
  }
  return 0.0;
}

// A /proc/<process>/status value in bytes ("VmRSS" resident now, "VmHWM" the resident peak);
// `process` is a process id or "self".
inline double StatusBytes(const std::string& key, const std::string& process = "self") {
  return KilobyteField("/proc/" + process + "/status", key);
}

// Memory the machine can still give out without swapping ("MemAvailable"), in bytes.
inline double AvailableBytes() { return KilobyteField("/proc/meminfo", "MemAvailable"); }

// Starts a new peak of the resident size ("VmHWM").
inline void ResetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench_memory
