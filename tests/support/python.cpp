/*
 * Runs Python scripts of the source tree through the shell for tests and collects what they print.
 * Command builds one command line from the configured interpreter, the script path under
 * PROJECT_SOURCE_DIR and each argument as a separately quoted word. Run starts it with popen,
 * reads all of standard output, and turns pclose's status into an exit code. RunPython throws on
 * any nonzero exit, RunPythonFloats reinterprets the bytes as float32 values, and
 * RunPythonCapturing adds a redirect so standard error is captured too.
 */
#include "tests/support/python.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sys/wait.h>

namespace test_support {

namespace {

// One shell word: single quotes, with each embedded quote closed, escaped and reopened.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  // Worked example: it's becomes 'it'\''s', which the shell joins back into it's as one word, so
  // spaces and quotes in paths and arguments reach the script unchanged.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string Command(const std::string& script, const std::vector<std::string>& args) {
  std::string command =
      ShellQuote(PROJECT_PYTHON) + " " + ShellQuote(std::string(PROJECT_SOURCE_DIR) + "/" + script);
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  return command;
}

// Runs a shell command; the exit status (-1 when it did not exit normally) and its output.
PythonRun Run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  PythonRun run;
  char buffer[4096];
  // fread returns 0 only at end of stream or on error, so output longer than the 4096-byte buffer
  // is appended chunk by chunk until the script closes its output.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    run.output.append(buffer, n);
  }
  const int status = pclose(pipe);
  // pclose gives -1 when the wait fails, and a process killed by a signal is not WIFEXITED; both
  // become -1, so neither can pass as a zero exit.
  run.exit_status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  const auto command = Command(script, args);
  auto run = Run(command);
  // Only exit status 0 passes; a run that ended by signal reports -1 and throws as well.
  if (run.exit_status != 0) throw std::runtime_error("python reference failed: " + command);
  return std::move(run.output);
}

std::vector<float> RunPythonFloats(const std::string& script,
                                   const std::vector<std::string>& args) {
  const std::string out = RunPython(script, args);
  // Integer division drops a trailing partial value: 10 bytes give 2 floats and the last 2 bytes
  // are ignored. memcpy keeps host byte order, so the little-endian stream reads correctly only on
  // a little-endian host.
  std::vector<float> values(out.size() / sizeof(float));
  std::memcpy(values.data(), out.data(), values.size() * sizeof(float));
  return values;
}

PythonRun RunPythonCapturing(const std::string& script, const std::vector<std::string>& args) {
  // The redirect comes after every quoted argument, so the shell applies it to the script and both
  // streams share one pipe in the order they were written.
  return Run(Command(script, args) + " 2>&1");
}

std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xA7 gives "a7", two characters per byte.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace test_support
