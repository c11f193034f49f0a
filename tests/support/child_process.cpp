/*
 * Starts a program with posix_spawn on three pipes and reads its output through a buffer per
 * stream, which keeps bytes past the last newline for the next call. ReadLine polls against a
 * deadline, while ReadRest blocks until the stream ends. Wait polls waitpid and caches the status,
 * so the destructor kills and reaps only a child not yet seen to end. Memory and processor figures
 * are read from the child's /proc files. The Run helpers close standard input, drain both outputs,
 * then wait.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace test_support {
namespace {

// Close-on-exec keeps these ends out of the child except the three that dup2 places on 0, 1 and 2,
// which come without the flag.
void MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
}

// Resetting to -1 lets CloseStdin and then the destructor both call this without closing a
// descriptor twice.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& working_directory) {
  // Writing to a child that is gone must fail, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  // In each pair [0] is the read end and [1] the write end: the child reads in[0] and writes
  // out[1] and err[1].
  int in[2], out[2], err[2];
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  }
  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags posix_spawn ignores the mask and default set, and the child would inherit
  // the SIG_IGN on SIGPIPE set above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int failed =
      posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent drops the child's ends: a read sees the end of output only once every write end is
  // closed, and closing stdin_fd_ then gives the child end of input.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  stdout_.fd = out[0];
  stderr_.fd = err[0];
  // A throwing constructor runs no destructor, so the parent's ends are closed here.
  if (failed != 0) {
    CloseFd(stdin_fd_);
    CloseFd(stdout_.fd);
    CloseFd(stderr_.fd);
    throw std::runtime_error("cannot start " + program);
  }
}

ChildProcess::~ChildProcess() {
  // status_ is set only by Wait; a child that ended but was never waited for is still killed,
  // harmlessly, and reaped.
  if (!status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  CloseFd(stdin_fd_);
  CloseFd(stdout_.fd);
  CloseFd(stderr_.fd);
}

std::optional<std::string> ChildProcess::ReadLine(Stream& stream,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // A complete line left over from an earlier read is returned before any poll.
    const auto newline = stream.buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = stream.buffer.substr(0, newline);
      stream.buffer.erase(0, newline + 1);
      return line;
    }
    if (stream.ended) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd poll_fd{stream.fd, POLLIN, 0};
    // A timeout (0) or an interrupted poll (-1) loops back, where the deadline check returns no
    // value.
    if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t count = read(stream.fd, chunk, sizeof(chunk));
    // A zero read means every write end is closed; bytes without a newline stay in the buffer for
    // ReadRest, so "ab" at the end gives no line here but "ab" from RestOfStdout.
    if (count <= 0) {
      if (count < 0 && errno == EINTR) continue;
      stream.ended = true;
    } else {
      stream.buffer.append(chunk, static_cast<std::size_t>(count));
    }
  }
}

// This blocks until the child closes the stream or exits; exchange hands over the buffer and
// leaves it empty.
std::string ChildProcess::ReadRest(Stream& stream) {
  while (!stream.ended) {
    char chunk[4096];
    const ssize_t count = read(stream.fd, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      stream.ended = true;
    } else {
      stream.buffer.append(chunk, static_cast<std::size_t>(count));
    }
  }
  return std::exchange(stream.buffer, std::string());
}

std::optional<std::string> ChildProcess::ReadStdoutLine(std::chrono::milliseconds timeout) {
  return ReadLine(stdout_, timeout);
}

std::optional<std::string> ChildProcess::ReadStderrLine(std::chrono::milliseconds timeout) {
  return ReadLine(stderr_, timeout);
}

void ChildProcess::WriteStdin(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // Partial writes continue from `done`; with SIGPIPE ignored, a child that closed its input
    // makes write return -1 and this throws.
    const ssize_t count = write(stdin_fd_, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::runtime_error("cannot write to the child's standard input");
    done += static_cast<std::size_t>(count);
  }
}

void ChildProcess::CloseStdin() { CloseFd(stdin_fd_); }

std::int64_t ChildProcess::StatusBytes(const std::string& key) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at 0 tests for the prefix, and the colon keeps "VmRSS" from matching a longer key;
    // stoll skips the spaces and stops at " kB", so "VmRSS:   2048 kB" gives 2048 * 1024 =
    // 2097152.
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

void ChildProcess::ResetResidentPeak() const {
  std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
}

double ChildProcess::CpuSeconds() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name, in parentheses, may hold spaces: the fields are counted after its end.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  // After ')' the stream starts at field 3, so eleven reads leave utime (14) and stime (15) next;
  // 250 + 50 ticks at 100 per second give 3.0 seconds.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long user_ticks = 0;
  long long system_ticks = 0;
  if (!(fields >> user_ticks >> system_ticks)) return -1;
  return static_cast<double>(user_ticks + system_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSecondsDuring(const ChildProcess& process, std::chrono::milliseconds span) {
  const double before = process.CpuSeconds();
  std::this_thread::sleep_for(span);
  return process.CpuSeconds() - before;
}

void ChildProcess::Signal(int number) { kill(pid_, number); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child killed by SIGKILL (9) gives 137; the status is cached because a reaped pid cannot
      // be waited for again.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::RestOfStdout() { return ReadRest(stdout_); }

std::string ChildProcess::RestOfStderr() { return ReadRest(stderr_); }

namespace {

ProgramRun RunToEnd(ChildProcess& child, std::chrono::milliseconds timeout) {
  child.CloseStdin();
  ProgramRun run;
  // Standard output is read to its end first; the tools write little on standard error, far
  // less than a pipe holds.
  run.out = child.RestOfStdout();
  run.err = child.RestOfStderr();
  run.status = child.Wait(timeout).value_or(-1);
  return run;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout) {
  ChildProcess child(program, arguments);
  return RunToEnd(child, timeout);
}

ProgramRun RunProgramIn(const std::string& working_directory, const std::string& program,
                        const std::vector<std::string>& arguments) {
  ChildProcess child(program, arguments, working_directory);
  return RunToEnd(child, std::chrono::seconds(120));
}

ProgramRun RunProgramOnModel(const std::string& program, const std::string& model,
                             std::vector<std::string> arguments) {
  // "--model-path" and `model` go first, in that order, ahead of the caller's arguments.
  arguments.insert(arguments.begin(), {"--model-path", model});
  return RunProgram(program, arguments);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  // `from` moves past each newline, so "a\n\nb" gives "a" and an empty line, and "b" is dropped.
  for (std::size_t from = 0, at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
    lines.push_back(text.substr(from, at - from));
  }
  return lines;
}

}  // namespace test_support
