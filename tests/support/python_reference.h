#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Runs a Python script of the source tree (path relative to the repository root) with the
// project's Python and returns what it wrote to standard output. Throws std::runtime_error when
// the script cannot start or exits with a failure.
std::string RunPythonReference(const std::string& script, const std::vector<std::string>& args);

// Bytes as lower-case hexadecimal digits and back, for handing any bytes to a script as JSON.
std::string ToHex(std::string_view bytes);
std::string FromHex(std::string_view hex);

}  // namespace test_support
