// moss_stt as a user runs it, on the deterministic MOSS model that answers the default prompt
// with two tagged segments: the result lines, the options and the refused command lines.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/moss_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

using nlohmann::ordered_json;

// Every run's error line is expected as this program path, a colon and the message.
const std::string kProgram = MOSS_STT;
// The whole answer the fixture's tagged successors give under the default prompt: ten generated
// tokens, as the first test counts.
const std::string kTagged = "[0.00][S01] hello world[1.20][1.5][S02] hi there[2.00]";

// One model directory serves the whole suite, written once before the first test and shared by
// every case through the static pointer.
class MossStt : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    // The model sits in a "model" subdirectory, while the tone WAVs and the bad file are written
    // at the top of the same temporary directory.
    test_support::WriteDeterministicMoss(dir_->path() / "model", test_support::kTaggedSuccessors);
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Wav(const std::string& name, double seconds) {
    return test_support::WriteToneWav(*dir_, name, seconds);
  }
  // Runs the program on the shared model with the given arguments, which are moved in, and returns
  // its status, stdout and stderr.
  static test_support::ProgramRun Stt(std::vector<std::string> arguments) {
    return test_support::RunProgramOnModel(kProgram, (dir_->path() / "model").string(),
                                           std::move(arguments));
  }

  static inline test_support::TempDir* dir_ = nullptr;
};

using test_support::Lines;

TEST_F(MossStt, WritesOneInsertionOrderedLinePerFile) {
  const std::string one = Wav("one.wav", 1.0);
  const std::string three = Wav("three.wav", 3.0);
  // The inputs are given as one then three, and the result lines must come back in that same
  // order.
  const auto run = Stt({one, three});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.rfind("loaded in ", 0), 0u) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& file = i == 0 ? one : three;
    SCOPED_TRACE(file);
    EXPECT_EQ(lines[i].rfind("{\"file\":", 0), 0u);
    const auto seconds = lines[i].rfind(",\"seconds\":");
    ASSERT_NE(seconds, std::string::npos);
    EXPECT_EQ(lines[i].back(), '}');
    // ordered_json keeps the keys in the order the line holds them, so the key list below checks
    // the printed order, not an alphabetical one.
    const ordered_json line = ordered_json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "text", "language", "generated_token_count",
                                              "finish_reason", "segments", "seconds"}));
    EXPECT_TRUE(line["seconds"].is_number());
    EXPECT_EQ(line["file"], file);
    EXPECT_EQ(line["text"], kTagged);
    // The language key is present but null: the result carries no detected language.
    EXPECT_TRUE(line["language"].is_null());
    EXPECT_EQ(line["generated_token_count"], 10);
    EXPECT_EQ(line["finish_reason"], "stop");
    EXPECT_EQ(line["segments"].dump(),
              R"([{"start":0.0,"end":1.2,"speaker":"S01","text":"hello world"},)"
              R"({"start":1.5,"end":2.0,"speaker":"S02","text":"hi there"}])");
  }
}

TEST_F(MossStt, OptionsReachTheTranscriber) {
  const std::string input = Wav("two.wav", 2.0);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string text;
    int tokens;
    const char* finish;
  };
  // A prompt beginning with "--" is still taken as the value of --prompt. It ends in " hi", so the
  // answer goes on from there with " there" and then "[2.00]": 2 tokens, ending in a stop. A
  // budget of 3 cuts the chain after "[0.00]", "[S01]", " hello", with finish reason "length".
  const Case cases[] = {
      {"a prompt beginning with --", {"--prompt", "--<|audio_pad|> hi"}, "there[2.00]", 2, "stop"},
      {"budget 0 is automatic", {"--max-new-tokens", "0"}, kTagged, 10, "stop"},
      {"negative budget", {"--max-new-tokens", "-1"}, "", 0, "length"},
      {"budget", {"--max-new-tokens", "3"}, "[0.00][S01] hello", 3, "length"},
      {"switches take no value", {"--stop-at-end-of-text", "--stop-on-token-loop"}, kTagged, 10,
       "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto arguments = c.options;
    arguments.push_back(input);
    const auto run = Stt(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u);
    const auto line = ordered_json::parse(lines[0]);
    EXPECT_EQ(line["text"], c.text);
    EXPECT_EQ(line["generated_token_count"], c.tokens);
    EXPECT_EQ(line["finish_reason"], c.finish);
  }
  // A switch followed by a path: the path is an input.
  const auto run = Stt({"--stop-on-token-loop", input, "--stop-at-end-of-text"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 1u);
}

TEST_F(MossStt, RefusedCommandLinesAndFailedRuns) {
  const std::string input = Wav("one.wav", 1.0);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string error;
    std::size_t lines;
  };
  const std::string bad = dir_->Write("bad.wav", "not a wav").string();
  // Command lines refused while parsing exit 2 with no result lines. Failures found later exit 1,
  // and a bad file after a good one still leaves the good file's line.
  const Case cases[] = {
      {"switch with a value", {"--stop-at-end-of-text=1", input}, 2,
       "unknown option --stop-at-end-of-text=1", 0},
      {"trailing value option", {input, "--prompt"}, 2, "--prompt needs a value", 0},
      {"two placeholders", {"--prompt", "<|audio_pad|><|audio_pad|>", input}, 1,
       "prompt must carry at most one <|audio_pad|> placeholder", 0},
      {"a bad file after a good one", {input, bad, input}, 1, "audio must be a RIFF/WAVE file", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Stt(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(Lines(run.out).size(), c.lines);
    // Searched for, not compared whole: the error need only appear somewhere in stderr as one
    // complete line with the program prefix.
    EXPECT_NE(run.err.find(kProgram + ": " + c.error + "\n"), std::string::npos) << run.err;
  }
}

}  // namespace
