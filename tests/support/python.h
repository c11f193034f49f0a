#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Runs a script of the source tree (a path relative to the repository root) with the project's
// Python and the given arguments; returns its standard output. Throws std::runtime_error when the
// script cannot start or exits with a failure.
std::string RunPython(const std::string& script, const std::vector<std::string>& args = {});

// RunPython for a script that writes raw little-endian float32 values on standard output.
std::vector<float> RunPythonFloats(const std::string& script, const std::vector<std::string>& args);

// The exit status of a script run as RunPython runs it, and its standard output and standard
// error together; for tests of a script's refusals. Throws std::runtime_error only when the
// script cannot start.
struct PythonRun {
  int exit_status = 0;
  std::string output;
};
PythonRun RunPythonCapturing(const std::string& script, const std::vector<std::string>& args = {});

// Bytes as lower-case hexadecimal digits, for handing any bytes to a script as JSON.
std::string ToHex(std::string_view bytes);

}  // namespace test_support
