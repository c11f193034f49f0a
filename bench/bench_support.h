#pragma once

// Small pieces the model benchmarks share: a wall clock in seconds, the process's peak resident
// set, the peak memory counters, one model at a time in a folder of its own, a program run as a
// whole command, and a benchmark's own command-line options.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace bench_support {

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Recording lengths in seconds from the environment variable `variable` (comma-separated), or
// from `fallback` when it is not set.
inline std::vector<long> LengthsFromEnvironment(const char* variable, const char* fallback) {
  const char* listed = std::getenv(variable);
  std::stringstream text(listed != nullptr ? listed : fallback);
  std::vector<long> lengths;
  for (std::string item; std::getline(text, item, ',');) lengths.push_back(std::stol(item));
  return lengths;
}

inline double PeakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The peak memory of the run: MLX's peak of allocated arrays and the process's peak resident set.
inline void ReportPeakMemory(benchmark::State& state) {
  state.counters["peak_array_mb"] = static_cast<double>(mlx::core::get_peak_memory()) / (1 << 20);
  state.counters["peak_rss_mb"] = PeakResidentMegabytes();
}

// One model at a time, written to a folder of its own and loaded on first use of its kind (a
// weight type, say); the model of another kind and its folder are dropped first, so that the
// memory figures are those of one model.
template <typename Kind, typename Model>
class OneModel {
 public:
  // write(dir) fills the folder; load(dir) returns the loaded model as a std::unique_ptr<Model>.
  template <typename Write, typename Load>
  Model& Get(Kind kind, Write write, Load load) {
    if (model_ && kind_ == kind) return *model_;
    model_.reset();
    dir_.reset();
    mlx::core::clear_cache();
    dir_ = std::make_unique<test_support::TempDir>();
    kind_ = kind;
    write(dir_->path());
    mlx::core::clear_cache();
    model_ = load(dir_->path());
    mlx::core::clear_cache();
    return *model_;
  }

 private:
  std::unique_ptr<test_support::TempDir> dir_;
  std::unique_ptr<Model> model_;
  Kind kind_{};
};

// A finished command: its wall time and its peak resident set (from wait4).
struct CommandRun {
  double seconds = 0.0;
  double peak_rss_mb = 0.0;
};

// Runs a program with its standard output and error written to the files named (discarded by
// default) and waits for it; throws unless it exits with 0.
inline CommandRun RunCommand(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& out = "/dev/null",
                             const std::string& err = "/dev/null") {
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  CommandRun run{Seconds(start), static_cast<double>(usage.ru_maxrss) / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(program + " failed");
  return run;
}

// Takes a benchmark's own options out of the command line and returns the rest, program name
// first, for Google Benchmark to read: an argument that `options` names, followed by a value, has
// its setter called with the value; a name with no value after it is left in.
inline std::vector<char*> TakeOwnOptions(
    int argc, char** argv,
    const std::map<std::string, std::function<void(const std::string& value)>>& options) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const auto option = options.find(argv[i]);
    if (option != options.end() && i + 1 < argc) {
      option->second(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  return rest;
}

}  // namespace bench_support
