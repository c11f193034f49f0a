/*
 * Checks that NemotronTranscriber builds its per-id tables from the vocabulary: display text with
 * ▁ turned into a space, a special-token flag, and a standalone-space flag. It also checks that
 * the mel front end and the frame duration are derived from the preprocessor window settings, and
 * that a window longer than the FFT is rejected when the transcriber is constructed.
 */
#include "models/nemotron/transcriber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/nemotron_dir.h"
#include "tests/support/temp_dir.h"

namespace nemotron {
namespace {

TEST(NemotronTranscriber, TokenTables) {
  test_support::NemotronFixture fixture;
  fixture.vocabulary = {"<en-US>", "<|endoftext|>", "<unk>", "<pad>", "<b>",     "<->",
                        "\u2581Hi",  "a\u2581",       "\u2581\u0301x", "x \u0301",  "a\u2581b",
                        "."};
  test_support::TempDir dir;
  test_support::WriteNemotronDir(dir.path(), fixture);
  const NemotronTranscriber transcriber(dir.path());
  struct Case {
    int id;
    const char* text;
    bool special;
    bool standalone_space;
  };
  // Each ▁ becomes a space. The bracketed names are special except "<b>", which is treated as
  // ordinary text.
  const std::vector<Case> cases = {
      {0, "<en-US>", true, false},
      {1, "<|endoftext|>", true, false},
      {2, "<unk>", true, false},
      {3, "<pad>", true, false},
      {4, "<b>", false, false},
      {5, "<->", true, false},
      {6, " Hi", false, true},
      {7, "a ", false, true},             // a space as the last code point
      {8, " \u0301x", false, false},      // the space carries a combining mark
      {9, "x \u0301", false, false},
      {10, "a b", false, true},
      {11, ".", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(transcriber.TokenText(c.id), c.text);
    EXPECT_EQ(transcriber.IsSpecialToken(c.id), c.special);
    EXPECT_EQ(transcriber.HasStandaloneSpace(c.id), c.standalone_space);
  }
  // Out-of-range ids are simply not special, while TokenText and HasStandaloneSpace throw
  // std::out_of_range for them.
  EXPECT_FALSE(transcriber.IsSpecialToken(-1));
  EXPECT_FALSE(transcriber.IsSpecialToken(12));
  EXPECT_THROW(transcriber.TokenText(12), std::out_of_range);
  EXPECT_THROW(transcriber.TokenText(-1), std::out_of_range);
  EXPECT_THROW(transcriber.HasStandaloneSpace(12), std::out_of_range);
}

TEST(NemotronTranscriber, FrontEndFromThePreprocessor) {
  test_support::NemotronFixture fixture;
  nlohmann::json config = test_support::NemotronConfigJson(fixture);
  // At 16 kHz, 0.0255 s gives 408 samples, and the FFT size rounds up to 512.
  config["preprocessor"]["window_size"] = 0.0255;  // 408 samples
  config["preprocessor"]["window_stride"] = 0.0125;  // 200 samples
  test_support::TempDir dir;
  test_support::WriteNemotronDir(dir.path(), config, test_support::NemotronTensors(fixture));
  const NemotronTranscriber transcriber(dir.path());
  EXPECT_EQ(transcriber.front_end().win_length, 408);
  EXPECT_EQ(transcriber.front_end().hop_length, 200);
  EXPECT_EQ(transcriber.front_end().n_fft, 512);
  // A 200-sample hop is 0.0125 s, and eight hops make one 0.1 s frame.
  EXPECT_DOUBLE_EQ(transcriber.frame_seconds(), 0.1);

  config["preprocessor"]["window_size"] = 0.04;  // 640 samples: longer than the FFT
  test_support::WriteJson(dir.path() / "config.json", config);
  // A 640-sample window exceeds the 512-point FFT, so construction throws.
  EXPECT_THROW(NemotronTranscriber{dir.path()}, std::runtime_error);
}

}  // namespace
}  // namespace nemotron
