// sensevoice_stt as a user runs it, on a tiny SenseVoice whose every output row says token 24885
// (language "en", text "w24885"), with and without the real Silero VAD model: the result lines,
// the refused VAD settings, and a failing file after the lines before it; and on a random
// SenseVoice, the language and normalisation options reaching the model.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/sensevoice/transcriber.h"
#include "models/silero_vad/detector.h"
#include "models/silero_vad/timestamps.h"
#include "tests/support/child_process.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/sensevoice_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

using nlohmann::json;

// Path of the program under test; it is also the prefix of every expected error line, since the
// program starts its messages with the name it was run as.
const std::string kProgram = SENSEVOICE_STT;
const std::string kSileroVad = PROJECT_SOURCE_DIR "/.deps/silero-vad/model";
// The three refusal messages below are compared whole against stderr, so the program's wording and
// these strings must change together.
const std::string kChunkMessage = "a chunk must hold a sample and its overlap must be nonnegative";
const std::string kOverlapMessage = "the overlap must be shorter than a chunk";
const std::string kSixMessage = "all six --vad-* settings are required";

using test_support::Lines;

class SenseVoiceStt : public testing::Test {
 protected:
  // One directory and one constant-token model serve the whole suite, so every test writes its
  // WAVs into the same directory, and a later test writing "tone.wav" replaces an earlier one's
  // file.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    test_support::WriteSenseVoiceDir(dir_->path() / "model",
                                     test_support::ConstantTokenSenseVoice(24885));
  }
  // Clearing the pointer after deletion keeps a later suite start from seeing a freed directory.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Model() { return (dir_->path() / "model").string(); }
  // Samples are written as 32-bit float WAV, and the returned path is what the program later
  // reports in each line's "file" field.
  static std::string Wav(const std::string& name, const std::vector<float>& samples) {
    return dir_->Write(name, test_support::WavBytes(samples, test_support::WavFormat::kFloat32))
        .string();
  }
  // Two sentences spoken by espeak-ng with a pause between them.
  static std::vector<float> Speech() {
    // The Python reference script saves the speech as an .npy array, which MLX loads and the
    // helper flattens back to floats, so the test needs the Python environment.
    const auto file = dir_->path() / "speech.npy";
    test_support::RunPython("tests/models/sensevoice/features_reference.py",
                            {"speech", file.string()});
    return test_support::FloatValues(mlx::core::load(file.string()));
  }
  static test_support::ProgramRun Stt(std::vector<std::string> arguments) {
    return test_support::RunProgramOnModel(kProgram, Model(), std::move(arguments));
  }

  // This is a static pointer rather than a member because it must outlive the individual test
  // objects for the whole suite.
  static test_support::TempDir* dir_;
};

test_support::TempDir* SenseVoiceStt::dir_ = nullptr;

// The six VAD settings with the given chunk and overlap.
std::vector<std::string> VadSettings(const std::string& chunk, const std::string& overlap) {
  return {"--vad-model-directory", kSileroVad, "--vad-threshold",     "0.5",
          "--vad-min-speech-ms",   "250",      "--vad-min-silence-ms", "100",
          "--vad-speech-pad-ms",   "30",       "--vad-max-chunk-seconds", chunk,
          "--vad-chunk-overlap-seconds", overlap};
}

TEST_F(SenseVoiceStt, WritesOneSortedLinePerFile) {
  const std::string one_second = Wav("noise.wav", test_support::Tone(1.0));
  const std::string empty = Wav("empty.wav", {});
  // "--use-itn yes" between the two files shows that options and inputs may be interleaved. The
  // empty file still gets a line.
  const auto run = Stt({one_second, "--use-itn", "yes", empty});
  ASSERT_EQ(run.status, 0) << run.err;
  // Only the load-time report goes to stderr on success, and it comes first.
  EXPECT_TRUE(run.err.rfind("loaded in ", 0) == 0) << run.err;
  const auto lines = Lines(run.out);
  // The program writes one line per input, in the order the inputs were given.
  ASSERT_EQ(lines.size(), 2u);
  struct Expected {
    std::string file;
    std::string text;
    int tokens;
    double end;
  };
  // Every row of a one-second pass says 24885 once; an empty file still makes one pass whose
  // query rows give the tags.
  const Expected expected[] = {{one_second, "w24885", 1, 1.0}, {empty, "", 0, 0.0}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].file);
    // The raw text must open with "file", the smallest key; the parsed object alone could not show
    // key order.
    EXPECT_EQ(lines[i].rfind("{\"file\":", 0), 0u);
    const json line = json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "finish_reason", "generated_token_count",
                                              "language", "seconds", "segments", "text"}));
    EXPECT_LT(lines[i].find("\"seconds\":"), lines[i].find("\"segments\":"));
    EXPECT_EQ(line["file"], expected[i].file);
    EXPECT_EQ(line["finish_reason"], "stop");
    EXPECT_EQ(line["generated_token_count"], expected[i].tokens);
    EXPECT_EQ(line["language"], "en");
    EXPECT_EQ(line["text"], expected[i].text);
    // Segment keys are sorted in the line too.
    const std::string segment_text =
        "[{\"emotion\":\"token_24885\",\"end\":" + json(expected[i].end).dump() +
        ",\"event\":\"token_24885\",\"language\":\"en\",\"speaker\":\"\",\"start\":0.0,\"text\":\"" +
        expected[i].text + "\"}]";
    // The segment is matched as a raw substring so that its key order is checked too.
    EXPECT_NE(lines[i].find("\"segments\":" + segment_text), std::string::npos) << lines[i];
  }
}

TEST_F(SenseVoiceStt, RefusesVadSettingsBeforeLoading) {
  const std::string input = Wav("tone.wav", test_support::Tone(0.5));
  std::vector<std::string> five = VadSettings("30", "0");
  // This erase removes indices 8 and 9, the speech-pad flag and its "30", leaving five of the six
  // settings.
  five.erase(five.begin() + 8, five.begin() + 10);  // no --vad-speech-pad-ms
  // With the repeat there are six flags again but only five distinct ones, and the program still
  // refuses.
  std::vector<std::string> twice = five;            // one setting twice still counts once
  twice.insert(twice.end(), {"--vad-threshold", "0.4"});
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // "0.00005" seconds at 16 kHz is 0.8 samples, so a chunk would hold no whole sample. An overlap
  // of 10 against a 10-second chunk is not shorter than the chunk. In "value-less option", the
  // next token "--language" is not taken as the value of "--use-itn".
  const Case cases[] = {
      {"five of six", five, kSixMessage},
      {"one twice", twice, kSixMessage},
      {"only the directory", {"--vad-model-directory", kSileroVad}, kSixMessage},
      {"overlap as long as the chunk", VadSettings("10", "10"), kOverlapMessage},
      {"negative overlap", VadSettings("10", "-1"), kChunkMessage},
      {"no sample in a chunk", VadSettings("0.00005", "0"), kChunkMessage},
      {"missing value", {"--language"}, "missing value for --language"},
      {"value-less option", {"--use-itn", "--language", "en"}, "missing value for --use-itn"},
      {"unknown option", {"--vad-chunk-seconds", "3"}, "unknown option --vad-chunk-seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A model path that does not load shows that nothing was loaded before the refusal.
    std::vector<std::string> arguments = {"--model-path", (dir_->path() / "absent").string(),
                                          input};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto run = test_support::RunProgram(kProgram, arguments);
    // Status 2 marks a refused command line; runtime failures elsewhere in this file give status
    // 1.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kProgram + ": " + c.message + "\n");
  }
}

TEST_F(SenseVoiceStt, VadSettingsWithoutADirectoryAreIgnored) {
  const std::string input = Wav("tone.wav", test_support::Tone(0.5));
  // These values would be refused with a directory (overlap -1), and the repeated threshold of 2
  // would find no speech. Both are ignored because the directory is empty, and the file is
  // transcribed in one pass.
  std::vector<std::string> arguments = VadSettings("10", "-1");
  arguments[1] = "";  // an empty directory means no VAD model
  arguments.insert(arguments.end(), {"--vad-threshold", "2", input});
  const auto run = Stt(arguments);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Lines(run.out).size(), 1u);
  EXPECT_EQ(json::parse(Lines(run.out)[0])["text"], "w24885");
}

TEST_F(SenseVoiceStt, AFailingFileStopsTheRunAfterTheLinesBefore) {
  const std::string good = Wav("good.wav", test_support::Tone(0.5));
  const std::string missing = (dir_->path() / "missing.wav").string();
  // The third file is the same good file, so it would succeed; only one line shows that the run
  // stops at the missing file instead of skipping it.
  const auto run = Stt({good, missing, good});
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(Lines(run.out).size(), 1u);
  EXPECT_EQ(json::parse(Lines(run.out)[0])["file"], good);
  // A path that does not exist is reported with the WAV-format message, not a separate not-found
  // message.
  EXPECT_NE(run.err.find(kProgram + ": audio must be a RIFF/WAVE file"), std::string::npos)
      << run.err;

  // A model that cannot load fails with status 1 before any line is written.
  const auto unloadable = test_support::RunProgram(
      kProgram, {"--model-path", (dir_->path() / "absent").string(), good});
  EXPECT_EQ(unloadable.status, 1);
  EXPECT_EQ(unloadable.out, "");
  EXPECT_NE(unloadable.err.find(kProgram + ": "), std::string::npos);
}

// With the real VAD model: one segment per speech range of the decoded samples, each tagged;
// "--vad-threshold" 2 (never reached) finds no speech and gives no language.
TEST_F(SenseVoiceStt, WorksWindowByWindowOverTheSpeech) {
  const std::vector<float> speech = Speech();
  const std::string input = Wav("speech.wav", speech);
  // Expected ranges come from default TimestampOptions, so this comparison holds only while those
  // defaults match the 0.5/250/100/30 passed by VadSettings.
  const silero_vad::SileroVAD vad(kSileroVad);
  const auto ranges = silero_vad::ProbabilitiesToTimestamps(
      vad.PredictProbabilities(speech), static_cast<std::int64_t>(speech.size()), {});
  ASSERT_GE(ranges.size(), 2u);  // two sentences, each shorter than 30 s

  std::vector<std::string> arguments = VadSettings("30", "0");
  arguments.push_back(input);
  const auto run = Stt(arguments);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Lines(run.out).size(), 1u);
  const json line = json::parse(Lines(run.out)[0]);
  EXPECT_EQ(line["text"], "w24885");  // every window says the same: joined once
  EXPECT_EQ(line["language"], "en");
  // Each window adds one token, so the count equals the number of speech ranges.
  EXPECT_EQ(line["generated_token_count"], ranges.size());
  ASSERT_EQ(line["segments"].size(), ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    const json& segment = line["segments"][i];
    // Ranges are in samples; dividing by 16000 gives the seconds the program writes.
    EXPECT_DOUBLE_EQ(segment["start"].get<double>(), ranges[i].start / 16000.0);
    EXPECT_DOUBLE_EQ(segment["end"].get<double>(), ranges[i].end / 16000.0);
    EXPECT_EQ(segment["text"], "w24885");
    EXPECT_EQ(segment["language"], "en");
    EXPECT_EQ(segment["event"], "token_24885");
  }

  arguments = VadSettings("30", "0");
  // Index 3 is the threshold value; a probability never reaches 2, so no window is transcribed.
  arguments[3] = "2";
  arguments.push_back(input);
  const auto silent = Stt(arguments);
  ASSERT_EQ(silent.status, 0) << silent.err;
  ASSERT_EQ(Lines(silent.out).size(), 1u);
  const json nothing = json::parse(Lines(silent.out)[0]);
  EXPECT_EQ(nothing["text"], "");
  // With no window, there is no language to report, and it is written as null.
  EXPECT_TRUE(nothing["language"].is_null());
  EXPECT_EQ(nothing["generated_token_count"], 0);
  EXPECT_EQ(nothing["segments"], json::array());
}

// On a random SenseVoice the answer depends on the queries: each line equals the transcriber's own
// result with the language and normalisation the options name.
TEST(SenseVoiceSttQueries, LanguageAndNormalisationReachTheModel) {
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path() / "model", test_support::SenseVoiceFixture{});
  const sensevoice::SenseVoiceTranscriber transcriber(dir.path() / "model");
  const std::vector<float> samples = test_support::Tone(1.0, 300.0);
  const std::string input =
      dir.Write("tone.wav", test_support::WavBytes(samples, test_support::WavFormat::kFloat32))
          .string();
  // The cancellation flag is never set, so the in-process transcription always runs to the end.
  const std::atomic<bool> never{false};
  // This builds the line's fields as the program writes them, minus "file", "finish_reason" and
  // "seconds", which the loop below erases from the program's line.
  auto expected = [&](std::optional<std::string> language, bool use_itn) {
    sensevoice::SenseVoiceOptions options;
    options.language = std::move(language);
    options.use_itn = use_itn;
    const auto result = transcriber.Transcribe(samples, options, never);
    return json({{"text", result.text},
                 {"language", result.language ? json(*result.language) : json()},
                 {"generated_token_count", result.generated_token_count},
                 {"segments", qwen3_asr::SpeakerSegmentsJson(result.segments)}});
  };
  const json automatic = expected(std::nullopt, false);
  const json english = expected("en", false);
  const json normalised = expected(std::nullopt, true);
  // Otherwise the cases below could not tell the settings apart.
  ASSERT_NE(automatic, english);
  ASSERT_NE(automatic, normalised);
  struct Case {
    std::vector<std::string> options;
    json line;
  };
  // Language values are trimmed and case-folded (" EN " matches "en"). An empty value and "fr"
  // give the automatic result. "on", " TRUE ", "1" and "yes" enable normalisation; "off" and "2"
  // leave it off.
  const std::vector<Case> cases = {
      {{}, automatic},
      {{"--language", " EN "}, english},
      {{"--language", ""}, automatic},
      {{"--language", "fr"}, automatic},
      {{"--use-itn", "on"}, normalised},
      {{"--use-itn", " TRUE "}, normalised},
      {{"--use-itn", "1"}, normalised},
      {{"--use-itn", "off"}, automatic},
      {{"--use-itn", "2"}, automatic},
      {{"--language", "en", "--use-itn", "yes"}, expected("en", true)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"--model-path", (dir.path() / "model").string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(input);
    SCOPED_TRACE(json(c.options).dump());
    // Options come before the input here, whereas the fixture tests put them after, so both
    // placements are covered.
    const auto run = test_support::RunProgram(kProgram, arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(Lines(run.out).size(), 1u);
    json line = json::parse(Lines(run.out)[0]);
    line.erase("file");
    line.erase("finish_reason");
    line.erase("seconds");
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace
