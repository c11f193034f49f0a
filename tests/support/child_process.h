#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A program started with pipes on standard input, output and error, for black-box tests of
// servers. The destructor kills and reaps a child that is still running. The child starts in
// `working_directory`, or in the test's own when that is empty.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& working_directory = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Its resident memory (VmRSS) and the peak of it (VmHWM) in bytes; -1 when it cannot be read.
  std::int64_t ResidentBytes() const { return StatusBytes("VmRSS"); }
  std::int64_t ResidentPeakBytes() const { return StatusBytes("VmHWM"); }
  // Starts a new resident peak at the present resident size.
  void ResetResidentPeak() const;
  // The processor time it has used so far, user and system, in seconds; -1 when it cannot be read.
  double CpuSeconds() const;
  // One line of standard output or error without its newline; no value at the end of the
  // stream or when none is complete within `timeout`.
  std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout);
  std::optional<std::string> ReadStderrLine(std::chrono::milliseconds timeout);
  void WriteStdin(const std::string& text);
  void CloseStdin();
  void Signal(int number);
  // The exit status (128 + the signal number for a child ended by a signal), or no value when
  // it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything not yet read from standard output or error, up to the end of the stream (call
  // after Wait).
  std::string RestOfStdout();
  std::string RestOfStderr();

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;
    bool ended = false;
  };
  // A "Key:   N kB" line of /proc/<pid>/status in bytes; -1 when it cannot be read.
  std::int64_t StatusBytes(const std::string& key) const;
  static std::optional<std::string> ReadLine(Stream& stream, std::chrono::milliseconds timeout);
  static std::string ReadRest(Stream& stream);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  Stream stdout_;
  Stream stderr_;
  std::optional<int> status_;
};

// The processor time `process` uses while the caller sleeps for `span`, in seconds.
double CpuSecondsDuring(const ChildProcess& process, std::chrono::milliseconds span);

// What a program run to its end gave: its exit status (-1 when it did not end in time), and
// everything it wrote on standard output and standard error.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command-line tool with closed standard input until it ends.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The same, started in `working_directory` (`program` must then be an absolute path).
ProgramRun RunProgramIn(const std::string& working_directory, const std::string& program,
                        const std::vector<std::string>& arguments);

// RunProgram with "--model-path" `model` ahead of the other arguments.
ProgramRun RunProgramOnModel(const std::string& program, const std::string& model,
                             std::vector<std::string> arguments);

// The complete lines of a program's output, without their line feeds; a last line without one
// is left out.
std::vector<std::string> Lines(const std::string& text);

}  // namespace test_support
