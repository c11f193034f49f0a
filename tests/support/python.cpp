#include "tests/support/python.h"

#include <cstdio>
#include <stdexcept>

#include <sys/wait.h>

namespace test_support {

namespace {

// One shell word: single quotes, with each embedded quote closed, escaped and reopened.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::string command =
      ShellQuote(PROJECT_PYTHON) + " " + ShellQuote(std::string(PROJECT_SOURCE_DIR) + "/" + script);
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("python reference failed: " + command);
  }
  return output;
}

}  // namespace test_support
