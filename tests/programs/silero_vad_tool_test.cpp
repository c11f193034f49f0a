// silero_vad_tool as a user runs it, on the real Silero VAD model: file sizes, the batch file
// against onnxruntime, the stream file against the batch file, and the timestamp profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/silero_vad/timestamps.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

using nlohmann::json;

// Path of the tool under test; its error lines begin with this same string.
const std::string kProgram = SILERO_VAD_TOOL;
// This package directory holds both the converted model ("model") and the ONNX file the reference
// script reads.
const std::filesystem::path kPackageDir = PROJECT_SOURCE_DIR "/.deps/silero-vad";

using test_support::ReadFloats;

// A tone burst between two silences: some chunks are speech-like, most are not.
std::vector<float> Burst(std::size_t count) {
  std::vector<float> samples(count, 0.0f);
  for (std::size_t i = count / 3; i < 2 * count / 3; ++i) {
    samples[i] =
        0.4f * std::sin(0.07f * static_cast<float>(i)) * std::sin(0.001f * static_cast<float>(i));
  }
  return samples;
}

// Each range becomes a [start, end] pair in samples, the shape the tool writes into its timestamps
// file.
json Ranges(const std::vector<float>& probabilities, std::size_t samples,
            const silero_vad::TimestampOptions& options) {
  json ranges = json::array();
  for (const auto& range : silero_vad::ProbabilitiesToTimestamps(
           probabilities, static_cast<std::int64_t>(samples), options)) {
    ranges.push_back({range.start, range.end});
  }
  return ranges;
}

class SileroVadTool : public testing::Test {
 protected:
  // A missing model stops each test here with a hint, instead of failing inside the tool.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPackageDir / "model" / "config.json"))
        << "the real model is missing: run scripts/fetch-silero-vad.sh";
  }

  // The test never creates this directory, so its absence shows that the tool wrote nothing.
  std::filesystem::path Out() const { return dir_.path() / "out"; }

  std::string Wav(const std::string& name, const std::vector<float>& samples) const {
    return dir_.Write(name, test_support::WavBytes(samples, test_support::WavFormat::kFloat32))
        .string();
  }

  std::string Profiles(const std::string& name, const std::string& text) const {
    return dir_.Write(name, text).string();
  }

  // The model and output options are put before the caller's arguments, so inputs and "--profiles"
  // may follow in any order.
  test_support::ProgramRun Tool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(),
                     {"--model-path", (kPackageDir / "model").string(), "--out", Out().string()});
    return test_support::RunProgram(kProgram, arguments);
  }

  // This directory belongs to each test object, so every test starts with an empty output
  // directory.
  test_support::TempDir dir_;
};

TEST_F(SileroVadTool, WritesOneValuePerChunk) {
  struct Case {
    std::size_t samples;
    std::uintmax_t stream_bytes;
    std::uintmax_t batch_bytes;
  };
  // Both files hold 4-byte floats, one per 512-sample chunk. The stream file drops a partial
  // chunk: 1000 samples give 1 value (4 bytes) and 511 give none. The batch file pads it: 1000
  // samples give 2 values (8 bytes) and 511 give 1 (4 bytes). 1024 samples give 2 values in both
  // files.
  const std::vector<Case> cases = {{1000, 4, 8}, {511, 0, 4}, {0, 0, 0}, {1024, 8, 8}};
  std::vector<std::string> inputs;
  for (const auto& c : cases)
    inputs.push_back(Wav("n" + std::to_string(c.samples) + ".wav", Burst(c.samples)));
  const auto run = Tool(inputs);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::string stem = "n" + std::to_string(c.samples);
    EXPECT_EQ(std::filesystem::file_size(Out() / (stem + ".stream.f32")), c.stream_bytes);
    EXPECT_EQ(std::filesystem::file_size(Out() / (stem + ".batch.f32")), c.batch_bytes);
    // Without "--profiles", no timestamps file is written.
    EXPECT_FALSE(std::filesystem::exists(Out() / (stem + ".timestamps.json")));
  }
}

// Without "--model-path" the model is the working directory's: the same probabilities.
TEST_F(SileroVadTool, LoadsTheWorkingDirectoryWithoutModelPath) {
  const std::string input = Wav("burst.wav", Burst(4000));
  ASSERT_EQ(Tool({input}).status, 0);
  const auto batch = ReadFloats(Out() / "burst.batch.f32");
  // 4000 samples make 7 full chunks plus a padded one, so the batch file holds 8 values.
  ASSERT_EQ(batch.size(), 8u);
  const auto here = dir_.path() / "here";
  // The tool runs inside the model directory with no "--model-path", and its output must equal the
  // earlier run's output bit for bit.
  const auto run = test_support::RunProgramIn((kPackageDir / "model").string(), kProgram,
                                              {"--out", here.string(), input});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFloats(here / "burst.batch.f32"), batch);
}

TEST_F(SileroVadTool, MatchesOnnxRuntimeOnSpeech) {
  test_support::TempDir reference;
  test_support::RunPython("tests/models/silero_vad/onnx_reference.py",
                          {(kPackageDir / "package/silero_vad/data/silero_vad.onnx").string(),
                           reference.path().string()});
  const auto samples = ReadFloats(reference.path() / "speech.f32");
  const auto expected = ReadFloats(reference.path() / "speech.probabilities.f32");
  const std::string profile =
      R"({"threshold":0.5,"min_speech_duration_ms":250,"min_silence_duration_ms":100,"speech_pad_ms":30})";
  const std::string loose =
      R"({"threshold":0.2,"min_speech_duration_ms":0,"min_silence_duration_ms":0,"speech_pad_ms":0})";
  const auto profiles =
      Profiles("p.json", R"({"default":)" + profile + R"(,"loose":)" + loose + "}");
  const auto run = Tool({"--profiles", profiles, Wav("speech.wav", samples)});
  ASSERT_EQ(run.status, 0) << run.err;

  const auto batch = ReadFloats(Out() / "speech.batch.f32");
  ASSERT_EQ(batch.size(), expected.size());
  float largest = 0.0f;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    largest = std::max(largest, std::abs(batch[i] - expected[i]));
    // Each chunk must be within 1e-4 of onnxruntime; the largest gap is printed for inspection.
    EXPECT_NEAR(batch[i], expected[i], 1e-4) << "chunk " << i;
  }
  std::cout << "largest difference from onnxruntime: " << largest << "\n";

  const auto stream = ReadFloats(Out() / "speech.stream.f32");
  // The stream file holds only whole 512-sample chunks, so it has samples / 512 values.
  ASSERT_EQ(stream.size(), samples.size() / 512);
  // The stream values must equal the first batch values exactly, not merely nearly.
  EXPECT_EQ(stream, std::vector<float>(batch.begin(), batch.begin() + stream.size()));

  const json timestamps = json::parse(test_support::ReadFile(Out() / "speech.timestamps.json"));
  // Options are listed as threshold, min speech ms, min silence ms, pad ms, matching the profile
  // keys above.
  const json expected_ranges = {
      {"default", Ranges(batch, samples.size(), {0.5f, 250, 100, 30})},
      {"loose", Ranges(batch, samples.size(), {0.2f, 0, 0, 0})},
  };
  EXPECT_EQ(timestamps, expected_ranges);
  // Without this check, an empty default result would make the comparison above pass without
  // showing anything.
  EXPECT_FALSE(timestamps["default"].empty());
}

TEST_F(SileroVadTool, ReadsProfilesDuringTheScan) {
  const auto samples = Burst(48000);
  const std::string input = Wav("burst.wav", samples);
  // Every profile has min_silence 50, and its pad is false, which is read as 0. The extra "other"
  // key is ignored.
  const auto profile = [](const std::string& threshold, const std::string& speech) {
    return R"({"threshold":)" + threshold + R"(,"min_speech_duration_ms":)" + speech +
           R"(,"min_silence_duration_ms":50,"speech_pad_ms":false,"other":"ignored"})";
  };
  // The thresholds are 0.0 through 0.9, then 0.0 again at position 10 (10 % 10 is 0).
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i)
    eleven += (i ? "," : "") + profile("0." + std::to_string(i % 10), "0");
  eleven += "]";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    // The members expected in order, with their settings; empty: no timestamps file.
    std::vector<std::pair<std::string, silero_vad::TimestampOptions>> members;
  };
  // Array positions become member names that sort as text, so "10" comes after "1". A threshold of
  // true reads as 1.0, and 99.9 is truncated to 99. A second "--profiles" file replaces a member
  // of the same name, and -0.7 truncates to 0, which is accepted. The threshold 1e20 is kept
  // because it fits in a float. null and {} write no file.
  const std::vector<Case> cases = {
      {"object members sorted",
       {R"({"strict":)" + profile("0.9", "250") + R"(,"loose":)" + profile("0.1", "0") + "}"},
       {{"loose", {0.1f, 0, 50, 0}}, {"strict", {0.9f, 250, 50, 0}}}},
      {"array positions sorted as text",
       {eleven},
       {{"0", {0.0f, 0, 50, 0}},
        {"1", {0.1f, 0, 50, 0}},
        {"10", {0.0f, 0, 50, 0}},
        {"2", {0.2f, 0, 50, 0}},
        {"3", {0.3f, 0, 50, 0}},
        {"4", {0.4f, 0, 50, 0}},
        {"5", {0.5f, 0, 50, 0}},
        {"6", {0.6f, 0, 50, 0}},
        {"7", {0.7f, 0, 50, 0}},
        {"8", {0.8f, 0, 50, 0}},
        {"9", {0.9f, 0, 50, 0}}}},
      {"null", {"null"}, {}},
      {"empty object", {"{}"}, {}},
      {"true and a fraction",
       {R"({"a":)" + profile("true", "99.9") + "}"},
       {{"a", {1.0f, 99, 50, 0}}}},
      {"the later file wins, a fraction above -1 truncated to 0",
       {R"({"a":)" + profile("0.9", "20") + "}", R"({"a":)" + profile("0.3", "-0.7") + "}"},
       {{"a", {0.3f, 0, 50, 0}}}},
      {"huge threshold still fits",
       {R"([)" + profile("1e20", "0") + "]"},
       {{"0", {1e20f, 0, 50, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the output between cases keeps a file from an earlier case from satisfying a later
    // check.
    std::filesystem::remove_all(Out());
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      arguments.push_back("--profiles");
      arguments.push_back(Profiles("p" + std::to_string(i) + ".json", c.files[i]));
    }
    arguments.push_back(input);
    const auto run = Tool(arguments);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto timestamps = Out() / "burst.timestamps.json";
    if (c.members.empty()) {
      EXPECT_FALSE(std::filesystem::exists(timestamps));
      continue;
    }
    const auto batch = ReadFloats(Out() / "burst.batch.f32");
    // ordered_json keeps the members in the order listed, which the cases give already sorted, so
    // dump() yields the exact text expected.
    nlohmann::ordered_json expected = nlohmann::ordered_json::object();
    for (const auto& [name, options] : c.members) {
      // Round-tripping through dump and parse converts the json array into ordered_json.
      expected[name] = nlohmann::ordered_json::parse(Ranges(batch, samples.size(), options).dump());
    }
    // Compact, keys in byte order, and no newline after the object.
    EXPECT_EQ(test_support::ReadFile(timestamps), expected.dump());
  }
}

TEST_F(SileroVadTool, RefusesBadProfilesBeforeCreatingAnything) {
  const std::string good =
      R"({"threshold":0.5,"min_speech_duration_ms":250,"min_silence_duration_ms":100,"speech_pad_ms":30})";
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // part of the message after "<argv0>: "
  };
  // The first two messages are nlohmann's own exceptions. A valid "b" placed first shows that an
  // error names the profile that fails. 1e39 is beyond the float maximum of about 3.4e38. -20.7
  // truncates to -20, which is still negative and refused, unlike -0.7 in the previous test.
  const std::vector<Case> cases = {
      {"missing key",
       R"({"a":{"threshold":0.5,"min_speech_duration_ms":250,"min_silence_duration_ms":100}})",
       "key 'speech_pad_ms' not found"},
      {"a string",
       R"([{"threshold":"0.5","min_speech_duration_ms":250,"min_silence_duration_ms":100,"speech_pad_ms":30}])",
       "type must be number, but is string"},
      {"a duration beyond int",
       R"({"b":)" + good +
           R"(,"a":{"threshold":0.5,"min_speech_duration_ms":1e20,"min_silence_duration_ms":100,"speech_pad_ms":30}})",
       "profile a: min_speech_duration_ms is out of range"},
      {"a threshold beyond float",
       R"({"a":{"threshold":1e39,"min_speech_duration_ms":1,"min_silence_duration_ms":100,"speech_pad_ms":30}})",
       "profile a: threshold is out of range"},
      {"a negative pad",
       R"({"b":)" + good +
           R"(,"a":{"threshold":0.5,"min_speech_duration_ms":250,"min_silence_duration_ms":100,"speech_pad_ms":-1000}})",
       "profile a: speech_pad_ms must be a non-negative integer"},
      {"a negative speech length",
       R"([{"threshold":0.5,"min_speech_duration_ms":-20.7,"min_silence_duration_ms":100,"speech_pad_ms":30}])",
       "profile 0: min_speech_duration_ms must be a non-negative integer"},
      {"a negative silence length",
       R"({"a":{"threshold":0.5,"min_speech_duration_ms":250,"min_silence_duration_ms":-1,"speech_pad_ms":30}})",
       "profile a: min_silence_duration_ms must be a non-negative integer"},
      {"a negative threshold",
       R"({"a":{"threshold":-0.5,"min_speech_duration_ms":250,"min_silence_duration_ms":100,"speech_pad_ms":30}})",
       "profile a: threshold must be a number in [0, 1]"},
      {"a profile that is no object", "[3]", "profile 0 must be an object"},
      {"a number", "3", "must hold an object, an array or null"},
      {"not JSON", "{", "parse error"},
  };
  const std::string input = Wav("a.wav", Burst(1000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is given before "--profiles", yet the profiles are still checked before any output
    // is made.
    const auto run = Tool({input, "--profiles", Profiles("bad.json", c.text)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(kProgram + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(Out()));
  }
  const auto missing = (dir_.path() / "missing.json").string();
  // A missing profiles file is refused even when no input is given.
  const auto run = Tool({"--profiles", missing});
  EXPECT_EQ(run.err, kProgram + ": cannot read " + missing + "\n");
  EXPECT_FALSE(std::filesystem::exists(Out()));
  // A trailing "--profiles" with no value is refused with status 1, not 2.
  const auto trailing = Tool({input, "--profiles"});
  EXPECT_EQ(trailing.status, 1);
  EXPECT_EQ(trailing.err, kProgram + ": --profiles needs a value\n");
  EXPECT_FALSE(std::filesystem::exists(Out()));
}

}  // namespace
