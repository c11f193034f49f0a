// whisper_stt as a user runs it: on a tiny model for its command line and result lines, and on
// the real Whisper base model for transcripts of spoken sentences, checked against their known
// text and against faster-whisper on the same CTranslate2 model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/model_tool_test.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/whisper_dir.h"

namespace {

using nlohmann::json;
using test_support::WhisperDims;

const std::string kProgram = WHISPER_STT;
const std::filesystem::path kWhisperDir = PROJECT_SOURCE_DIR "/.deps/whisper-base";
constexpr char kTranscripts[] = "tests/models/whisper/transcripts.py";

class WhisperStt : public test_support::ModelToolTest {
 protected:
  WhisperStt() : ModelToolTest(kProgram) {}
  void SetUp() override {
    test_support::WriteWhisperTranscriberDir(Model(), 3, json::object());
  }
};

TEST_F(WhisperStt, ArgumentErrorsLoadNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--model-path"}, "--model-path needs a value"},
      {{"--temperature"}, "--temperature needs a value"},
      {{"--beam-size", "2"}, "unknown option --beam-size"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    const auto run = test_support::RunProgram(kProgram, arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, kProgram + ": " + message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(WhisperStt, LoadsWithoutFilesAndWritesSortedLines) {
  const auto none = test_support::RunProgram(kProgram, {"--model-path", Model()});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err.rfind("loaded in ", 0), 0u) << none.err;
  EXPECT_EQ(none.out, "");

  // A later option replaces an earlier one: one token per window, and Klingon is unknown.
  const std::string wav = Wav("tone.wav", 0.5);
  const auto run = test_support::RunProgram(
      kProgram, {"--max-new-tokens", "5", wav, "--model-path", Model(), "--max-new-tokens", "1",
                 "--language", "klingon", wav});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = test_support::Lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    const auto value = json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, item] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "finish_reason", "generated_token_count",
                                              "language", "seconds", "text"}));
    EXPECT_EQ(line.find(" "), std::string::npos) << line;  // compact, and the text is one word
    EXPECT_EQ(value.at("file"), wav);
    EXPECT_TRUE(value.at("language").is_null());
    EXPECT_EQ(value.at("generated_token_count"), 1);
    EXPECT_EQ(value.at("finish_reason"), "length");
  }
}

// Without "--model-path" the model is the working directory, in either weight format.
TEST_F(WhisperStt, LoadsTheWorkingDirectoryWithoutModelPath) {
  const std::string wav = Wav("tone.wav", 0.5);
  const auto Answer = [](const test_support::ProgramRun& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("loaded in ", 0), 0u) << run.err;
    auto line = json::parse(run.out.empty() ? "{}" : run.out);
    line.erase("seconds");
    return line;
  };
  const auto expected = Answer(
      test_support::RunProgram(kProgram, {"--model-path", Model(), "--max-new-tokens", "3", wav}));
  EXPECT_EQ(expected.at("generated_token_count"), 3);
  // The same network stored as weights.npz instead.
  const auto archive = dir_.path() / "archive";
  std::filesystem::copy(Model(), archive);
  std::filesystem::remove(archive / "model.safetensors");
  const auto config = json::parse(test_support::ReadFile(archive / "config.json"));
  WhisperDims dims;
  dims.n_vocab = config.at("n_vocab");
  dims.n_text_ctx = config.at("n_text_ctx");
  test_support::WriteNpz(archive / "weights.npz", test_support::WhisperTensors(3, dims));
  for (const auto& folder : {std::filesystem::path(Model()), archive}) {
    SCOPED_TRACE(folder.filename().string());
    EXPECT_EQ(Answer(test_support::RunProgramIn(folder.string(), kProgram,
                                                {"--max-new-tokens", "3", wav})),
              expected);
  }
}

TEST_F(WhisperStt, OtherFailuresStopTheRunWithStatusOne) {
  const auto number = test_support::RunProgram(kProgram, {"--max-new-tokens", "abc"});
  EXPECT_EQ(number.status, 1);
  EXPECT_EQ(number.err, kProgram + ": --max-new-tokens needs a number, got abc\n");

  const auto model = test_support::RunProgram(
      kProgram, {"--model-path", (dir_.path() / "none").string(), Wav("tone.wav", 0.5)});
  EXPECT_EQ(model.status, 1);
  EXPECT_EQ(model.err, kProgram + ": cannot read config.json in " +
                           (dir_.path() / "none").string() + "\n");
  EXPECT_EQ(model.out, "");

  // The lines of earlier files stay; the run stops at the file that is not a WAV file.
  const std::string wav = Wav("tone.wav", 0.5);
  const std::string text = dir_.Write("notes.wav", "not audio").string();
  const auto input = test_support::RunProgram(
      kProgram, {"--model-path", Model(), "--max-new-tokens", "1", wav, text, wav});
  EXPECT_EQ(input.status, 1);
  ASSERT_EQ(test_support::Lines(input.out).size(), 1u);
  EXPECT_EQ(json::parse(test_support::Lines(input.out)[0]).at("file"), wav);
  EXPECT_EQ(input.err.substr(input.err.find('\n') + 1),
            kProgram + ": audio must be a RIFF/WAVE file\n");
}

TEST(WhisperSttReal, TranscribesSpokenSentencesLikeFasterWhisper) {
  test_support::TempDir dir;
  const auto recordings =
      json::parse(test_support::RunPython(kTranscripts, {"recordings", dir.path().string()}));
  const auto faster = json::parse(test_support::RunPython(
      kTranscripts, {"faster", (kWhisperDir / "ct2").string(), dir.path().string()}));
  // The largest word error rate each recording may have: measured with the real model (0.18,
  // 0.15, 0.75 and 0.06; espeak-ng's French is hard to understand), with room for a word or two.
  const std::map<std::string, double> bounds = {
      {"english", 0.25}, {"german", 0.3}, {"french", 0.85}, {"english_long", 0.15}};
  for (const auto& [name, recording] : recordings.items()) {
    SCOPED_TRACE(name);
    const std::string language = recording.at("language");
    const auto run = test_support::RunProgram(
        kProgram, {"--model-path", (kWhisperDir / "model").string(), "--language", language,
                   recording.at("file").get<std::string>()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto line = json::parse(run.out);
    const std::string text = line.at("text");
    EXPECT_EQ(line.at("language"), language);
    EXPECT_EQ(line.at("finish_reason"), "stop");
    const double wer = std::stod(test_support::RunPython(
        kTranscripts, {"wer", recording.at("text").get<std::string>(), text}));
    const std::string theirs = faster.at(name).at("text");
    std::cout << name << ": word error rate " << wer << "\n  ours:           " << text
              << "\n  faster-whisper: " << theirs << "\n";
    EXPECT_LE(wer, bounds.at(name));
    // Up to 30 s both see the same single window; a longer recording is cut differently by
    // faster-whisper, so only its outcome is shown. The German recording parts at a near tie:
    // after "Guten Morgen! Heute ist das" our top two logits are " M" 2.2335 and " Met" 2.1838,
    // 0.050 apart (the median margin of the 18 steps is 2.4). faster-whisper pads the log-mel of
    // a short recording with zeros where we take the log-mel of zero-padded audio, as Whisper
    // does; CTranslate2 on its features puts " Met" 0.047 ahead, and on ours chooses every
    // token as we do, its logits within 4e-5 of ours at that step.
    if (name == "english" || name == "french") {
      EXPECT_EQ(text, theirs);
    }
  }
}

}  // namespace
