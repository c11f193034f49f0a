#include "models/parakeet/transcriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/parakeet_dir.h"
#include "tests/support/temp_dir.h"

namespace parakeet {
namespace {

// The fixture's vocabulary: 0 "▁world", 1 "▁a.", 2 "b", 3 "<unk>", 4 the blank; durations
// 0 to 4. A constant joint picks `token` with duration index `duration_index` at every step.
struct ConstantModel {
  test_support::TempDir dir;
  std::unique_ptr<ParakeetTranscriber> transcriber;

  ConstantModel(int token, int duration_index, int max_symbols = 10,
                std::vector<int> durations = {0, 1, 2, 3, 4}) {
    test_support::ParakeetFixture fixture;
    fixture.max_symbols = max_symbols;
    fixture.durations = std::move(durations);
    test_support::WriteConstantParakeetDir(dir.path(), fixture, token, duration_index);
    transcriber = std::make_unique<ParakeetTranscriber>(dir.path());
  }

  qwen3_asr::TranscriptionResult Run(std::size_t samples, double chunk_duration = 1200.0) const {
    const std::atomic<bool> cancel{false};
    return transcriber->Transcribe(std::vector<float>(samples, 0.0f),
                                   ParakeetOptions{chunk_duration}, cancel);
  }
};

std::string Repeat(const std::string& word, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i == 0 ? "" : " ") + word;
  return text;
}

TEST(ParakeetTranscriber, OneWordPerFrameIsOneSentence) {
  const ConstantModel model(/*token=*/0, /*duration_index=*/1);
  const auto result = model.Run(80000);  // 63 encoder frames, one window
  EXPECT_EQ(result.generated_token_count, 63);
  EXPECT_EQ(result.finish_reason, qwen3_asr::FinishReason::kStop);
  EXPECT_FALSE(result.language.has_value());
  EXPECT_EQ(result.text, Repeat("world", 63));
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(result.segments[0].start, 0.0);
  EXPECT_DOUBLE_EQ(result.segments[0].end, 5.04);
  EXPECT_EQ(result.segments[0].text, " " + Repeat("world", 63));
  EXPECT_EQ(result.segments[0].speaker, "");
}

TEST(ParakeetTranscriber, SecondWindowIsStitchedOnItsLongestRun) {
  // Windows [0, 80000) with 63 tokens and [64000, 80001) with 13 from 4.0 s; the first run of
  // 13 matches pairs earlier token 44 (3.52 s) with the later first; 44 + 13 tokens stay.
  const ConstantModel model(0, 1);
  const auto result = model.Run(80001);
  EXPECT_EQ(result.generated_token_count, 57);
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_NEAR(result.segments[0].end, 4.56, 1e-9);
}

TEST(ParakeetTranscriber, EverySentenceMarkIsASegment) {
  const ConstantModel model(/*token=*/1, 1);
  const auto result = model.Run(80000);
  EXPECT_EQ(result.generated_token_count, 63);
  EXPECT_EQ(result.text, Repeat("a.", 63));
  ASSERT_EQ(result.segments.size(), 63u);
  for (int k = 0; k < 63; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(result.segments[k].text, " a.");
    EXPECT_NEAR(result.segments[k].start, k * 0.08, 1e-9);
    EXPECT_NEAR(result.segments[k].end, (k + 1) * 0.08, 1e-9);
  }
}

TEST(ParakeetTranscriber, BlankAndSpecialTokensLeaveNoText) {
  for (int token : {4, 3}) {  // the blank, "<unk>"
    SCOPED_TRACE(token);
    const ConstantModel model(token, 1);
    const auto result = model.Run(80000);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(result.generated_token_count, 0);
  }
}

TEST(ParakeetTranscriber, DurationZeroEmitsUpToMaxSymbolsPerFrame) {
  const ConstantModel model(0, /*duration_index=*/0, /*max_symbols=*/2);
  EXPECT_EQ(model.Run(80000).generated_token_count, 126);
}

TEST(ParakeetTranscriber, AHugeDurationEndsTheWindow) {
  // Frame 0 emits one word, then t + 2^31 - 1 would overflow: the window ends instead.
  const ConstantModel model(0, /*duration_index=*/1, 10, {0, 2147483647});
  const auto result = model.Run(80000);
  EXPECT_EQ(result.generated_token_count, 1);
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(result.segments[0].start, 0.0);
}

TEST(ParakeetTranscriber, ShortRecordingsAndWindows) {
  const ConstantModel model(0, 1);
  struct Case {
    const char* name;
    std::size_t samples;
    double chunk_duration;
    int tokens;
  };
  const std::vector<Case> cases = {
      {"no samples", 0, 1200.0, 0},
      {"one sample is no window", 1, 1200.0, 0},
      {"two samples are one frame", 2, 1200.0, 1},
      // 0.5 s windows every 0.25 s, 7 frames each (4 in the last). With one word everywhere
      // the runs pair tokens up to 0.48 s apart, so only the third window adds one (0.98 s).
      {"short windows", 16000, 0.3, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(model.Run(c.samples, c.chunk_duration).generated_token_count, c.tokens);
  }
}

TEST(ParakeetTranscriber, SetCancelFlagThrows) {
  const ConstantModel model(0, 1);
  const std::atomic<bool> cancel{true};
  EXPECT_THROW(model.transcriber->Transcribe(std::vector<float>(16000, 0.0f), {}, cancel),
               qwen3_asr::TranscriptionCancelled);
}

}  // namespace
}  // namespace parakeet
