// sortformer_tool as a user runs it, on tiny Sortformer model directories: the feeds a file is
// cut into, the front-end files against the numpy reference, probabilities and segments of a
// constant speaker head in closed form, the outputs of an empty file, shared stems and a
// configuration that leaves no frame per feed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "models/sortformer/config.h"
#include "tests/support/child_process.h"
#include "tests/support/sortformer_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

namespace mx = mlx::core;
using nlohmann::json;

// The binary's path comes from the SORTFORMER_TOOL definition; the tool's error lines begin with
// this same path.
const std::string kProgram = SORTFORMER_TOOL;

using test_support::ReadFloats;

// Two tones, so that every feature band carries something.
std::vector<float> Signal(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The time is in seconds at 16 kHz. The two amplitudes add to at most 0.4, so no sample leaves
    // [-1, 1].
    const double t = static_cast<double>(i) / 16000.0;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 300.0 * t) +
                                    0.1 * std::sin(2 * M_PI * 3100.0 * t));
  }
  return samples;
}

class SortformerTool : public testing::Test {
 protected:
  // Each test starts from the default fixture model; tests that change the fixture or its tensors
  // write the directory again at the same path.
  void SetUp() override { test_support::WriteSortformerDir(Model(), fixture_); }

  std::filesystem::path Model() const { return dir_.path() / "model"; }
  // The tool must create this nested directory itself; the refusal test expects it to exist and be
  // empty.
  std::filesystem::path Out() const { return dir_.path() / "out" / "nested"; }

  std::string Wav(const std::string& name, std::size_t samples) const {
    const auto path = dir_.path() / name;
    // Names such as "a/x.wav" need their subdirectory before the write.
    std::filesystem::create_directories(path.parent_path());
    return dir_
        .Write(name, test_support::WavBytes(Signal(samples), test_support::WavFormat::kFloat32))
        .string();
  }

  test_support::ProgramRun Tool(std::vector<std::string> arguments) const {
    // The model and output options go in front of every run, so a test's own arguments follow
    // them.
    arguments.insert(arguments.begin(),
                     {"--model-path", Model().string(), "--out", Out().string()});
    return test_support::RunProgram(kProgram, arguments);
  }

  json ReadJson(const std::string& name) const {
    return json::parse(test_support::ReadFile(Out() / name));
  }

  // The fixture's num_speakers, feature_size and modules shape both the model written to disk and
  // the expected output sizes.
  test_support::SortformerFixture fixture_;
  test_support::TempDir dir_;
};

TEST_F(SortformerTool, CutsFilesIntoFeedsOfFiveSecondsAtMost) {
  // With the default configuration a feed holds 62 frames of 1280 samples (79,360 samples); a
  // last piece shorter than a frame is padded to 1280. A feed of s samples gives
  // floor(s / 160) + 1 feature frames and ceil(that / 8) output frames.
  struct Case {
    std::size_t samples;
    int feeds;
    int frames;
    std::size_t feature_frames;  // of the first feed; 0: no features file
  };
  // Trace for 80,000 samples: the first feed of 79,360 gives 79,360/160 + 1 = 497 feature frames
  // and ceil(497/8) = 63 output frames. The remaining 640 are padded to 1280, giving 9 feature
  // frames and 2 output frames, 65 in all. 1500 samples stay unpadded: 1500/160 + 1 = 10.
  const std::vector<Case> cases = {
      {0, 0, 0, 0},     {640, 1, 2, 9},          {1280, 1, 2, 9},
      {1500, 1, 2, 10}, {80000, 2, 63 + 2, 497}, {160000, 3, 63 + 63 + 2, 497},
  };
  // --dump-features writes the features of each file's first feed under "<stem>.features0.f32".
  std::vector<std::string> arguments = {"--dump-features"};
  for (const auto& c : cases)
    arguments.push_back(Wav("f" + std::to_string(c.samples) + ".wav", c.samples));
  const auto run = Tool(arguments);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string summary;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::string stem = "f" + std::to_string(c.samples);
    // Each file adds one stdout line in input order; the segment count is taken from the file
    // itself, so only the line's format and the other counts are checked.
    summary += stem + " feeds=" + std::to_string(c.feeds) + " frames=" + std::to_string(c.frames) +
               " segments=" + std::to_string(ReadJson(stem + ".segments.json").size()) + "\n";
    const json state = ReadJson(stem + ".state.json");
    EXPECT_EQ(state["feed_count"], c.feeds);
    EXPECT_EQ(state["feed_ms"].size(), static_cast<std::size_t>(c.feeds));
    EXPECT_EQ(state["frames_processed"], c.frames);
    EXPECT_EQ(std::filesystem::file_size(Out() / (stem + ".probs.f32")),
              static_cast<std::uintmax_t>(c.frames * fixture_.num_speakers * 4));
    const auto features = Out() / (stem + ".features0.f32");
    if (c.feature_frames == 0) {
      EXPECT_FALSE(std::filesystem::exists(features));
    } else {
      EXPECT_EQ(std::filesystem::file_size(features), c.feature_frames * fixture_.feature_size * 4);
    }
  }
  EXPECT_EQ(run.out, summary);
}

TEST_F(SortformerTool, WritesTheFrontEndAsTheReferenceComputesIt) {
  // Only the last extension is dropped, so the outputs use the stem "talk.2024". Its 4801 samples
  // give 4801/160 + 1 = 31 feature frames.
  const auto input = Wav("talk.2024.wav", 4801);
  const auto run = Tool({"--dump-features", input});
  ASSERT_EQ(run.status, 0) << run.err;
  // The reference is given the processor settings from the model's own config, so both sides
  // compute with the same values.
  const auto processor = sortformer::LoadConfig(Model()).processor;
  const std::string rate = std::to_string(processor.sampling_rate);
  const std::string n_fft = std::to_string(processor.n_fft);
  test_support::TempDir dir;
  const std::string samples = (dir.path() / "samples.npy").string();
  const auto signal = Signal(4801);
  // The exact samples written to the WAV file go to an .npy file for the Python reference.
  mx::save(samples, mx::array(signal.data(), {4801}, mx::float32));
  struct File {
    const char* name;
    std::string args;
    double tolerance;
  };
  // The filter bank and the window are written once per run without a stem, next to the per-file
  // outputs.
  const std::vector<File> files = {
      {"mel_filters.f32",
       "filters " + rate + " " + n_fft + " " + std::to_string(processor.feature_size), 1e-6},
      {"window.f32", "window " + std::to_string(processor.win_length) + " " + n_fft, 1e-6},
      // Logarithms of float32 power spectra against a float64 computation.
      {"talk.2024.features0.f32",
       "logmel '" + samples + "' " + rate + " " + n_fft + " " +
           std::to_string(processor.win_length) + " " + std::to_string(processor.hop_length) + " " +
           std::to_string(processor.feature_size) + " " +
           std::to_string(static_cast<double>(processor.preemphasis)),
       1e-3},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const auto actual = ReadFloats(Out() / file.name);
    const auto expected = test_support::SortformerFeaturesReference(dir.path(), file.args);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      ASSERT_NEAR(actual[i], expected[i], file.tolerance) << "value " << i;
    }
  }
}

TEST_F(SortformerTool, ConstantSpeakerHeadGivesClosedFormProbabilities) {
  // Sigmoids of these logits: 2 gives 0.8808, -1 gives 0.2689, 0 gives exactly 0.5, and -3 gives
  // 0.0474.
  const std::vector<float> logits = {2.0f, -1.0f, 0.0f, -3.0f};
  auto tensors = test_support::SortformerTensors(fixture_);
  test_support::SetConstantSpeakerHead(tensors, logits);
  test_support::WriteSortformerDir(Model(), fixture_, tensors);
  const auto run = Tool({Wav("const.wav", 160000)});
  ASSERT_EQ(run.status, 0) << run.err;
  // 160,000 samples give three feeds of 63, 63 and 2 frames, 128 in all.
  EXPECT_EQ(run.out, "const feeds=3 frames=128 segments=3\n");

  const auto probabilities = ReadFloats(Out() / "const.probs.f32");
  ASSERT_EQ(probabilities.size(), 128u * 4u);
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    // The values are stored frame by frame, four speakers per frame, so index i belongs to speaker
    // i % 4.
    const double expected = 1.0 / (1.0 + std::exp(-static_cast<double>(logits[i % 4])));
    ASSERT_NEAR(probabilities[i], expected, 1e-6) << "frame " << i / 4 << " speaker " << i % 4;
  }
  // Only speaker 0 lies above the threshold 0.5 (speaker 2 sits exactly on it): one segment per
  // feed, each over the audio of its feed (79,360, 79,360 and 1,280 samples), though the feeds
  // give 63, 63 and 2 frames of 80 ms; the last one ends with the audio.
  const json segments = ReadJson("const.segments.json");
  const std::vector<std::pair<double, double>> expected = {
      {0.0, 4.96}, {4.96, 9.92}, {9.92, 10.0}};
  ASSERT_EQ(segments.size(), expected.size()) << segments;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(segments[i].size(), 3u);
    EXPECT_EQ(segments[i]["speaker"], 0);
    EXPECT_NEAR(segments[i]["start"].get<double>(), expected[i].first, 1e-5);
    EXPECT_NEAR(segments[i]["end"].get<double>(), expected[i].second, 1e-5);
    // Single-precision seconds widened to double: the text holds the float's own digits.
    const auto end = segments[i]["end"].get<double>();
    EXPECT_EQ(end, static_cast<double>(static_cast<float>(end)));
  }
  const std::string text = test_support::ReadFile(Out() / "const.segments.json");
  // The JSON is compact with keys in sorted order ("end" before "speaker" and "start") and ends
  // with a newline.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.substr(0, 8), "[{\"end\":");
}

TEST_F(SortformerTool, EmptyFileGivesEmptyOutputs) {
  const auto run = Tool({"--dump-features", Wav("empty.wav", 0)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "empty feeds=0 frames=0 segments=0\n");
  EXPECT_EQ(test_support::ReadFile(Out() / "empty.probs.f32"), "");
  EXPECT_EQ(test_support::ReadFile(Out() / "empty.segments.json"), "[]\n");
  // Even with nothing processed the state file carries all five keys, sorted, with zero lengths.
  EXPECT_EQ(test_support::ReadFile(Out() / "empty.state.json"),
            "{\"feed_count\":0,\"feed_ms\":[],\"fifo_length\":0,\"frames_processed\":0,"
            "\"spkcache_length\":0}\n");
  EXPECT_FALSE(std::filesystem::exists(Out() / "empty.features0.f32"));
}

TEST_F(SortformerTool, SameStemsShareTheirFilesAndFailuresStopTheRun) {
  const auto first = Wav("a/x.wav", 80000);
  const auto second = Wav("b/x.wav", 1280);
  // Both inputs have the stem "x", so they write the same output files, and the later file's
  // outputs replace the earlier ones.
  const auto run = Tool({first, second, "--verbose", first});
  EXPECT_EQ(run.status, 1);
  // a/x.wav (80,000 samples) gives 2 feeds and 65 frames; b/x.wav (1280) gives 1 feed and 2
  // frames.
  EXPECT_TRUE(std::regex_match(
      run.out,
      std::regex("x feeds=2 frames=65 segments=[0-9]+\nx feeds=1 frames=2 segments=[0-9]+\n")))
      << run.out;
  EXPECT_EQ(run.err, kProgram + ": audio must be a RIFF/WAVE file\n");
  // The state file holds the 1280-sample file's 2 frames, not 65: the repeated first file never
  // finished, because the run stopped with status 1.
  EXPECT_EQ(ReadJson("x.state.json")["frames_processed"], 2);
}

TEST_F(SortformerTool, RefusesWhatItCannotRun) {
  // An update period of 2 leaves no frame per feed: refused after loading, before any file.
  fixture_.modules = {{"spkcache_update_period", 2}};
  test_support::WriteSortformerDir(Model(), fixture_);
  const auto run = Tool({Wav("a.wav", 1600)});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kProgram + ": Sortformer spkcache_update_period leaves no frame per feed\n");
  EXPECT_TRUE(std::filesystem::is_empty(Out()));

  // Without --out the tool fails with status 1 before reading anything.
  const auto no_out = test_support::RunProgram(kProgram, {"--model-path", Model().string()});
  EXPECT_EQ(no_out.status, 1);
  EXPECT_EQ(no_out.err, kProgram + ": --out is required\n");
  const auto trailing =
      test_support::RunProgram(kProgram, {"--out", Out().string(), "--model-path"});
  EXPECT_EQ(trailing.status, 1);
  EXPECT_EQ(trailing.err, kProgram + ": --model-path needs a value\n");
}

}  // namespace
