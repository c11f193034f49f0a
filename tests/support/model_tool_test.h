#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// A test of a command-line tool as a user runs it: a fresh folder per test, whose "model"
// subfolder the test writes in SetUp, tone files beside it, and runs of the tool on that model.
class ModelToolTest : public testing::Test {
 protected:
  explicit ModelToolTest(std::string program);

  std::string Model() const;
  // Writes `seconds` of a tone as `name` in the folder and returns its path.
  std::string Wav(const std::string& name, double seconds) const;
  // Runs the tool with "--model-path" Model() ahead of `arguments`.
  ProgramRun Stt(std::vector<std::string> arguments) const;

  TempDir dir_;

 private:
  std::string program_;
};

}  // namespace test_support
