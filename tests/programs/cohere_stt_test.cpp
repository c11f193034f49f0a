// cohere_stt as a user runs it, on the tiny Cohere model whose logits always pick "▁hi": its
// 9-token prompt leaves 3 of 12 positions, so every piece reads "hi hi hi" (and "hi hi hi hi"
// without punctuation, whose token the fixture lacks).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/cohere_dir.h"
#include "tests/support/model_tool_test.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

using nlohmann::json;

const std::string kProgram = COHERE_STT;

class CohereStt : public test_support::ModelToolTest {
 protected:
  CohereStt() : ModelToolTest(kProgram) {}
  void SetUp() override {
    test_support::CohereFixture fixture;
    test_support::Tensors tensors = test_support::CohereTensors(fixture);
    std::vector<float> logits(test_support::CoherePieces().size(), 0.0f);
    logits[test_support::CohereTokenId("\xE2\x96\x81hi")] = 5.0f;
    test_support::SetConstantLogits(tensors, logits);
    test_support::WriteCohereDir(Model(), fixture, tensors);
    // Without punctuation the prompt is one id shorter, so the answer is one "hi" longer.
    test_support::DropAddedToken(Model(), "<|nopnc|>");
  }
};

// The parsed result lines of a run, their keys in the order the lines hold them.
std::vector<nlohmann::ordered_json> ResultLines(const std::string& text) {
  std::vector<nlohmann::ordered_json> lines;
  for (const std::string& line : test_support::Lines(text)) {
    lines.push_back(nlohmann::ordered_json::parse(line));
  }
  return lines;
}

TEST_F(CohereStt, WritesOneSortedLinePerFile) {
  const std::string one = Wav("one.wav", 1.0);
  const std::string two = Wav("two.wav", 2.0);
  struct Case {
    std::vector<std::string> options;
    std::string text;
    int tokens;
    std::string reason;
    std::string language;
  };
  const std::vector<Case> cases = {
      {{}, "hi hi hi", 3, "length", "en"},
      {{"--language", "xx"}, "hi hi hi", 3, "length", "en"},
      // The fixture has no German token: the prompt is two ids shorter.
      {{"--language", "German"}, "hi hi hi hi hi", 5, "length", "de"},
      {{"--max-new-tokens", "-1"}, "", 0, "stop", "en"},
      {{"--max-new-tokens", "2", "--use-punctuation", "off"}, "hi hi", 2, "length", "en"},
      {{"--use-punctuation", "off"}, "hi hi hi hi", 4, "length", "en"},
      {{"--use-punctuation", "On"}, "hi hi hi", 3, "length", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> arguments = c.options;
    arguments.push_back(one);
    if (c.options.empty()) arguments.push_back(two);
    const auto run = Stt(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("loaded in ", 0), 0u) << run.err;
    const auto lines = ResultLines(run.out);
    ASSERT_EQ(lines.size(), c.options.empty() ? 2u : 1u);
    for (const auto& line : lines) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : line.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"file", "finish_reason", "generated_token_count",
                                                "language", "seconds", "text"}));
      EXPECT_EQ(line["text"], c.text);
      EXPECT_EQ(line["generated_token_count"], c.tokens);
      EXPECT_EQ(line["finish_reason"], c.reason);
      EXPECT_EQ(line["language"], c.language);
    }
    EXPECT_EQ(lines[0]["file"], one);
  }
}

// A chunk duration the server would refuse is taken: 2 s in pieces of at least 1 s.
TEST_F(CohereStt, TakesAZeroChunkDuration) {
  const auto run = Stt({"--chunk-duration", "0", Wav("two.wav", 2.0)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ResultLines(run.out).at(0)["text"], "hi hi hi\nhi hi hi");
  EXPECT_EQ(ResultLines(run.out).at(0)["generated_token_count"], 6);
}

TEST_F(CohereStt, NeedsAllSixVadSettingsWithAVadDirectory) {
  const std::string wav = Wav("one.wav", 1.0);
  const std::vector<std::string> five = {
      "--vad-threshold", "0.5", "--vad-min-speech-ms",     "250", "--vad-min-silence-ms",    "100",
      "--vad-threshold", "0.6", "--vad-merge-gap-seconds", "1",   "--vad-max-chunk-seconds", "30"};
  std::vector<std::string> with_directory = five;
  with_directory.insert(with_directory.end(), {"--vad-model-directory", "/nonexistent", wav});
  const auto refused = Stt(with_directory);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, kProgram + ": all six --vad-* settings are required\n");
  EXPECT_EQ(refused.out, "");
  // Without a directory the settings are ignored.
  std::vector<std::string> without = five;
  without.push_back(wav);
  const auto accepted = Stt(without);
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(ResultLines(accepted.out).at(0)["text"], "hi hi hi");
  // All six with a directory that is no VAD model: the load fails.
  with_directory.insert(with_directory.begin(), {"--vad-speech-pad-ms", "30"});
  EXPECT_EQ(Stt(with_directory).status, 1);
}

// The real VAD model on two sentences spoken by espeak-ng (1 s of silence around, 1.5 s
// between): each speech range is one piece, and every piece reads "hi hi hi".
TEST_F(CohereStt, TranscribesTheSpeechTheRealVadFinds) {
  const std::filesystem::path vad = PROJECT_SOURCE_DIR "/.deps/silero-vad/model";
  ASSERT_TRUE(std::filesystem::exists(vad / "config.json"))
      << "the real model is missing: run scripts/fetch-silero-vad.sh";
  test_support::RunPython("tests/models/cohere_stt/speech_recording.py", {dir_.path().string()});
  const std::string bytes = test_support::ReadFile(dir_.path() / "speech.f32");
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  const std::string wav =
      dir_.Write("speech.wav", test_support::WavBytes(samples, test_support::WavFormat::kFloat32))
          .string();
  auto run = [&](const std::string& gap, const std::string& max_seconds) {
    const auto result = Stt({"--max-new-tokens", "1000", "--vad-model-directory", vad.string(),
                             "--vad-threshold", "0.5", "--vad-min-speech-ms", "250",
                             "--vad-min-silence-ms", "100", "--vad-speech-pad-ms", "30",
                             "--vad-merge-gap-seconds", gap, "--vad-max-chunk-seconds",
                             max_seconds, wav});
    EXPECT_EQ(result.status, 0) << result.err;
    return ResultLines(result.out).at(0);
  };
  EXPECT_EQ(run("0.5", "30")["text"], "hi hi hi\nhi hi hi");
  EXPECT_EQ(run("3", "30")["text"], "hi hi hi");
  // Pieces of at most 1 s: more of them, each still three tokens.
  const auto short_pieces = run("0.5", "1");
  const std::string text = short_pieces["text"];
  const int pieces = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  EXPECT_GT(pieces, 4);
  EXPECT_EQ(short_pieces["generated_token_count"], 3 * pieces);
}

}  // namespace
