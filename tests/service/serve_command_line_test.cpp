// The command-line errors of a server, seen from outside: message, status and silence otherwise.
#include <gtest/gtest.h>

#include "tests/service/fake_server_harness.h"

namespace service_test {
namespace {

// Each case starts the fake server with one bad command line, and the expected text is the error
// that must win when several are present, so the cases also pin which check runs first.
TEST(ServeCommandLine, RefusesBadArgumentsWithStatusTwo) {
  const FakeModelDir model;
  // A directory that exists, so that cases carrying it fail on the argument under test rather than
  // on the model path.
  const std::string d = model.path();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // In "the last kind wins", the invalid first kind is replaced by fake_silent, so only the later
  // unknown --x is reported; in "kind after supervised", --supervised takes no value, so "nope" is
  // still read as the kind and refused.
  const Case cases[] = {
      {"no arguments", {}, "--model-path is required"},
      {"empty model path", {"--model-path", ""}, "--model-path is required"},
      {"model directory alias, empty", {"--model-directory", ""}, "--model-path is required"},
      {"kind not served",
       {"--model-kind", "whisper", "--model-path", d},
       "--model-kind must be fake_asr or fake_silent"},
      {"kind as the last argument",
       {"--model-path", d, "--model-kind"},
       "--model-kind needs a value"},
      {"option without value", {"--model-path"}, "--model-path needs a value"},
      {"unknown argument", {"--model-path", d, "--verbose", "1"}, "unknown argument --verbose"},
      {"unknown option shifts the kind pass",
       {"--bogus", "--model-kind", "nope", "--model-path", d},
       "unknown argument --bogus"},
      {"the last kind wins",
       {"--model-kind", "nope", "--model-kind", "fake_silent", "--model-path", d, "--x"},
       "unknown argument --x"},
      {"kind after supervised",
       {"--supervised", "--model-kind", "nope", "--model-path", d},
       "--model-kind must be fake_asr or fake_silent"},
      {"port without digits", {"--model-path", d, "--port", "http"}, "stoi"},
      {"port beyond 32 bits", {"--model-path", d, "--port", "99999999999"}, "stoi"},
      {"kind option conversion", {"--model-path", d, "--job-delay-ms", "soon"}, "stoi"},
      {"kind validator",
       {"--job-delay-ms", "-1", "--model-path", d},
       "--job-delay-ms must not be negative"},
      {"validator runs for every kind",
       {"--model-kind", "fake_silent", "--job-delay-ms", "-5", "--model-path", d},
       "--job-delay-ms must not be negative"},
      {"path required after valid options",
       {"--host", "::1", "--supervised"},
       "--model-path is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversion cases all expect the same text, "stoi", whether the value has no digits or
    // does not fit in 32 bits.
    ExpectArgumentError(kFakeServer, c.arguments, c.message);
  }
}

}  // namespace
}  // namespace service_test
