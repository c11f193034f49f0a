// nemotron_stt as a user runs it, on a tiny Nemotron model whose joint says "a" once at every
// 80 ms encoder frame: the result lines, the step option and its refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/model_tool_test.h"
#include "tests/support/nemotron_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

using nlohmann::json;

const std::string kProgram = NEMOTRON_STT;

class NemotronStt : public test_support::ModelToolTest {
 protected:
  NemotronStt() : ModelToolTest(kProgram) {}
  void SetUp() override {
    test_support::NemotronFixture fixture;
    fixture.max_symbols = 1;
    fixture.right_context = 13;
    test_support::WriteForcedNemotron(Model(), fixture, /*id=*/4);  // "a"
  }
};

using test_support::Lines;

// One second is one short step of 14 encoder frames; half a second one of 8 (51 -> 26 -> 14 -> 8).
TEST_F(NemotronStt, WritesOneSortedLinePerFileUntilTheFirstFailure) {
  const std::string one_second = Wav("one.wav", 1.0);
  const std::string half = Wav("half.wav", 0.5);
  const std::string missing = (dir_.path() / "missing.wav").string();
  const auto run = Stt({one_second, half, missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("loaded in ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(kProgram + ": "), std::string::npos) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  const std::pair<std::string, int> expected[] = {{one_second, 14}, {half, 8}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].first);
    const json line = json::parse(lines[i]);
    // The keys in the order the line holds them.
    const nlohmann::ordered_json raw = nlohmann::ordered_json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : raw.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "finish_reason", "generated_token_count",
                                              "language", "seconds", "text"}));
    EXPECT_EQ(lines[i].rfind("{\"file\":", 0), 0u);
    EXPECT_LT(lines[i].find("\"language\":"), lines[i].find("\"seconds\":"));
    EXPECT_EQ(line["file"], expected[i].first);
    EXPECT_EQ(line["finish_reason"], "stop");
    EXPECT_EQ(line["generated_token_count"], expected[i].second);
    EXPECT_EQ(line["text"], std::string(expected[i].second, 'a'));
    EXPECT_TRUE(line["language"].is_null());
    EXPECT_GE(line["seconds"].get<double>(), 0.0);
  }
}

TEST_F(NemotronStt, RepeatsTheLanguageAsGiven) {
  // "De-de" is not in the model's dictionary: the default prompt serves, the text stays.
  const auto run = Stt({"--language", "De-de", Wav("one.wav", 1.0)});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Lines(run.out).size(), 1u);
  EXPECT_EQ(json::parse(Lines(run.out)[0])["language"], "De-de");
}

TEST_F(NemotronStt, ChunkFramesMustBePositiveAndIsCheckedAtOnce) {
  const std::string input = Wav("one.wav", 1.0);
  const std::vector<std::vector<std::string>> refused = {
      {"--chunk-frames", "0", input},
      {"--chunk-frames", "-3", input},
      {"--chunk-frames", "0", "--bogus", "x", input},
  };
  for (const auto& arguments : refused) {
    SCOPED_TRACE(arguments[1] + " " + arguments[2]);
    const auto run = Stt(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kProgram + ": --chunk-frames must be positive\n");
  }
  // Steps of one frame: twelve whole steps while appending, then a short one over 16 + 5 mel
  // frames (21 -> 11 -> 6 -> 4) of which two are new.
  const auto run = Stt({"--chunk-frames", "1", input});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(Lines(run.out).size(), 1u);
  EXPECT_EQ(json::parse(Lines(run.out)[0])["generated_token_count"], 14);
}

}  // namespace
