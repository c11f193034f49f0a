/*
 * Implements the ModelToolTest helpers: every path is built inside the per-test temporary folder
 * dir_, and Stt runs the stored program through RunProgramOnModel with that folder's model path.
 */
#include "tests/support/model_tool_test.h"

#include <utility>

#include "tests/support/wav_writer.h"

namespace test_support {

ModelToolTest::ModelToolTest(std::string program) : program_(std::move(program)) {}

std::string ModelToolTest::Model() const { return (dir_.path() / "model").string(); }

std::string ModelToolTest::Wav(const std::string& name, double seconds) const {
  return WriteToneWav(dir_, name, seconds);
}

ProgramRun ModelToolTest::Stt(std::vector<std::string> arguments) const {
  return RunProgramOnModel(program_, Model(), std::move(arguments));
}

}  // namespace test_support
