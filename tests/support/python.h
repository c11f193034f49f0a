#pragma once

#include <string>
#include <vector>

namespace test_support {

// Runs a script of the source tree (a path relative to the repository root) with the project's
// Python and the given arguments; returns its standard output. Throws std::runtime_error when the
// script cannot start or exits with a failure.
std::string RunPython(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace test_support
