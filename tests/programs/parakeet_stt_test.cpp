// parakeet_stt as a user runs it, on a tiny Parakeet model whose joint says " a." at every
// 80 ms frame: the result lines, chunk durations the server would refuse, a bad option value.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wav.h"
#include "models/parakeet/transcriber.h"
#include "tests/support/child_process.h"
#include "tests/support/model_tool_test.h"
#include "tests/support/parakeet_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

using nlohmann::json;

const std::string kProgram = PARAKEET_STT;

class ParakeetStt : public test_support::ModelToolTest {
 protected:
  ParakeetStt() : ModelToolTest(kProgram) {}
  void SetUp() override {
    test_support::WriteConstantParakeetDir(Model(), {}, /*token=*/1, /*duration_index=*/1);
  }
};

using test_support::Lines;

TEST_F(ParakeetStt, WritesOneSortedLinePerFile) {
  const std::string one_second = Wav("one.wav", 1.0);
  const std::string fifth = Wav("fifth.wav", 0.2);  // 21 -> 11 -> 6 -> 3 encoder frames
  const auto run = Stt({one_second, fifth});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.rfind("loaded in ", 0) == 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  struct Expected {
    std::string file;
    int frames;
  };
  const Expected expected[] = {{one_second, 13}, {fifth, 3}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].file);
    const json line = json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "finish_reason", "generated_token_count",
                                              "language", "seconds", "segments", "text"}));
    // The line itself keeps the keys sorted.
    EXPECT_EQ(lines[i].rfind("{\"file\":", 0), 0u);
    EXPECT_LT(lines[i].find("\"seconds\":"), lines[i].find("\"segments\":"));
    EXPECT_EQ(line["file"], expected[i].file);
    EXPECT_EQ(line["finish_reason"], "stop");
    EXPECT_EQ(line["generated_token_count"], expected[i].frames);
    EXPECT_TRUE(line["language"].is_null());
    std::string text;
    json segments = json::array();
    for (int k = 0; k < expected[i].frames; ++k) {
      text += k == 0 ? "a." : " a.";
      const double start = static_cast<double>(1280 * k) / 16000.0;
      segments.push_back(
          {{"start", start}, {"end", start + 0.08}, {"speaker", ""}, {"text", " a."}});
    }
    EXPECT_EQ(line["text"], text);
    EXPECT_EQ(line["segments"], segments);
  }
}

// Durations the server refuses are passed on as they are: each line is the transcriber's own
// answer for that duration, and on 6 seconds 0.5 s windows (for 0.3) every 0.25 s, that is
// between the model's 80 ms frames, place the sentences elsewhere than whole-recording windows.
TEST_F(ParakeetStt, PassesChunkDurationsTheServerRefuses) {
  const std::string input = Wav("six.wav", 6.0);
  const auto samples = qwen3_asr::DecodeWav(test_support::ReadFile(input));
  const parakeet::ParakeetTranscriber transcriber(Model());
  const std::atomic<bool> never_cancelled{false};
  std::map<std::string, json> lines;
  for (const char* seconds : {"0.3", "500", "1199"}) {
    SCOPED_TRACE(seconds);
    const auto run = Stt({"--chunk-duration", seconds, input});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(Lines(run.out).size(), 1u);
    const json line = json::parse(Lines(run.out)[0]);
    const auto result = transcriber.Transcribe(samples, {std::stod(seconds)}, never_cancelled);
    EXPECT_EQ(line["text"], result.text);
    EXPECT_EQ(line["generated_token_count"], result.generated_token_count);
    const json segments = json::parse(qwen3_asr::SpeakerSegmentsJson(result.segments).dump());
    EXPECT_EQ(line["segments"], segments);
    lines[seconds] = line["segments"];
  }
  EXPECT_NE(lines["0.3"], lines["1199"]);
}

TEST_F(ParakeetStt, ABadChunkDurationStopsBeforeLoading) {
  const auto run = Stt({"--chunk-duration", "abc", Wav("one.wav", 1.0)});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kProgram + ": --chunk-duration needs a number, got abc\n");
}

}  // namespace
