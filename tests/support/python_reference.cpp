/*
 * Runs a Python script from the source tree as a reference for tests and returns its standard
 * output, throwing on any unsuccessful exit. The shell command quotes every word in single quotes,
 * so spaces and quotes in paths or arguments reach the script unchanged. ToHex and FromHex turn
 * bytes into lower-case hexadecimal and back, so binary data can pass through JSON text.
 */
#include "tests/support/python_reference.h"

#include <cstdio>
#include <stdexcept>

#include <sys/wait.h>

namespace test_support {
namespace {

// Single quotes for the shell; a quote inside becomes '\''.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string RunPythonReference(const std::string& script, const std::vector<std::string>& args) {
  std::string command =
      ShellQuote(PROJECT_PYTHON) + " " + ShellQuote(std::string(PROJECT_SOURCE_DIR) + "/" + script);
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  // Output is read in 64 KiB chunks until fread returns 0, so any length is collected.
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  // Three failures throw: the wait failed (-1), the script did not exit normally, or it exited
  // nonzero.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("reference script failed: " + command);
  }
  return output;
}

std::string ToHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hexadecimal digit");
  };
  // An odd length is rejected before the loop, so hex[i + 1] is always in range.
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hexadecimal digits");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Worked example: "4F" gives 4 * 16 + 15 = 79; upper-case digits are accepted even though
    // ToHex writes only lower-case.
    out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  }
  return out;
}

}  // namespace test_support
