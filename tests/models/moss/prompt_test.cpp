/*
 * Tests how the transcriber builds prompt ids. The audio span is a run of placeholders with digit
 * time labels inserted at a fixed step, and processor_config.json can change that step. A caller's
 * prompt replaces the default instruction or, when it holds one <|audio_pad|>, the whole template.
 * The tests also cover which prompts and vocabularies are refused. One shared directory with a
 * random model serves the suite, and WithProcessorConfig adds a config file there only while a
 * transcriber loads.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/checkpoint.h"
#include "models/moss/transcriber.h"
#include "tests/support/moss_dir.h"
#include "tests/support/temp_dir.h"

namespace moss {
namespace {

using test_support::MossTokenId;

// A span written out: runs of placeholders and digit texts, in order.
struct SpanRun {
  int placeholders = 0;
  const char* digits = "";
};

// Each digit character is pushed as its byte value, e.g. '5' as 53, so a label like "10" becomes
// two ids.
std::vector<std::int32_t> Span(const std::vector<SpanRun>& runs) {
  std::vector<std::int32_t> ids;
  for (const SpanRun& run : runs) {
    ids.insert(ids.end(), static_cast<std::size_t>(run.placeholders),
               MossTokenId("<|audio_pad|>"));
    for (const char* d = run.digits; *d != '\0'; ++d) ids.push_back(static_cast<unsigned char>(*d));
  }
  return ids;
}

class MossPromptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    test_support::WriteRandomMoss(dir_->path());
    transcriber_ = new MossTranscriber(dir_->path());
  }
  static void TearDownTestSuite() {
    delete transcriber_;
    delete dir_;
  }

  // A transcriber of the same model with this processor_config.json (raw text).
  static std::unique_ptr<MossTranscriber> WithProcessorConfig(const std::string& text) {
    dir_->Write("processor_config.json", text);
    auto transcriber = std::make_unique<MossTranscriber>(dir_->path());
    // The file is removed at once, so the shared directory keeps the defaults for every other
    // test.
    std::filesystem::remove(dir_->path() / "processor_config.json");
    return transcriber;
  }

  static inline test_support::TempDir* dir_ = nullptr;
  static inline MossTranscriber* transcriber_ = nullptr;
};

TEST_F(MossPromptTest, AudioSpansCarryTimeMarkers) {
  struct Case {
    const char* name;
    int audio_tokens;
    std::vector<SpanRun> span;
  };
  const Case cases[] = {
      {"a full window",
       375,
       {{62, "5"}, {62, "10"}, {62, "15"}, {62, "20"}, {62, "25"}, {62, "30"}, {3, ""}}},
      {"5.92 s", 74, {{62, "5"}, {12, ""}}},
      {"4.96 s", 62, {{62, ""}}},
      {"one token", 1, {{1, ""}}},
      {"none", 0, {}},
      {"negative", -4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcriber_->AudioSpanIds(c.audio_tokens), Span(c.span));
  }
}

TEST_F(MossPromptTest, ProcessorConfigSetsTheMarkerRhythm) {
  struct Case {
    const char* name;
    const char* config;
    int audio_tokens;
    std::vector<SpanRun> span;
  };
  const Case cases[] = {
      {"markers off", R"({"enable_time_marker": false})", 375, {{375, ""}}},
      {"interval 0", R"({"time_marker_every_seconds": 0})", 375, {{375, ""}}},
      {"10 tokens a second every 2 s", R"({"audio_tokens_per_second": 10, "time_marker_every_seconds": 2})",
       45, {{20, "2"}, {20, "4"}, {5, ""}}},
      {"a step below one placeholder", R"({"audio_tokens_per_second": 0.1})", 20, {{20, ""}}},
      {"negative rate", R"({"audio_tokens_per_second": -12.5})", 20, {{20, ""}}},
      {"other keys ignored", R"({"sampling_rate": 16000})", 74, {{62, "5"}, {12, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithProcessorConfig(c.config)->AudioSpanIds(c.audio_tokens), Span(c.span));
  }
  // Malformed JSON and a wrongly typed value both propagate as nlohmann exceptions.
  EXPECT_THROW(WithProcessorConfig("{\"enable_time_marker\": tru"), nlohmann::json::parse_error);
  EXPECT_THROW(WithProcessorConfig(R"({"enable_time_marker": "yes"})"),
               nlohmann::json::type_error);
}

TEST_F(MossPromptTest, PromptsFollowTheTemplate) {
  const auto& tokenizer = transcriber_->tokenizer();
  const std::string head =
      "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
      "<|audio_start|>";
  const std::string instruction =
      "Transcribe the audio into text. Start each segment with the start timestamp and speaker "
      "label ([S01], [S02], [S03], ...), write the corresponding spoken content, and end each "
      "segment with the ending timestamp to clearly mark the segment range.";
  const std::string tail = "<|im_end|>\n<|im_start|>assistant\n";
  // Builds the expected ids from three pieces, each encoded separately: the text before, the span,
  // and the text after.
  auto ids = [&](const std::string& before, const std::string& after, int audio_tokens) {
    auto out = tokenizer.Encode(before);
    const auto span = transcriber_->AudioSpanIds(audio_tokens);
    out.insert(out.end(), span.begin(), span.end());
    const auto rest = tokenizer.Encode(after);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const auto by_default = ids(head, "<|audio_end|>\n" + instruction + tail, 74);
  struct Case {
    const char* name;
    std::optional<std::string> prompt;
    std::vector<std::int32_t> expected;
  };
  // Absent, empty and whitespace-only prompts fall back to the default instruction, and any other
  // text replaces it verbatim, spaces included.
  const Case cases[] = {
      {"absent", std::nullopt, by_default},
      {"empty", "", by_default},
      {"spaces and tabs", " \t \t", by_default},
      {"a word with its spaces", " word ", ids(head, "<|audio_end|>\n word " + tail, 74)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcriber_->PromptIds(74, c.prompt), c.expected);
  }

  // The caller's template, with its added tokens: nothing is put around it.
  const int pad = MossTokenId("<|audio_pad|>");
  std::vector<std::int32_t> expected = {MossTokenId("<|im_start|>"), 'x', '5'};
  expected.insert(expected.end(), 3, pad);
  expected.push_back(MossTokenId("<|im_end|>"));
  expected.push_back('y');
  // A prompt with a placeholder is the whole template. Its one <|audio_pad|> expands to a
  // 3-placeholder span, too short for a label, and '5' stays plain text.
  EXPECT_EQ(transcriber_->PromptIds(3, "<|im_start|>x5<|audio_pad|><|im_end|>y"), expected);
  EXPECT_EQ(transcriber_->PromptIds(2, "<|audio_pad|>"), (std::vector<std::int32_t>{pad, pad}));

  // The default text written out id by id around its span, to pin the template itself.
  const auto start = by_default.begin();
  EXPECT_EQ(start[0], MossTokenId("<|im_start|>"));
  EXPECT_EQ(start[1], MossTokenId("system"));
  // Ċ is the byte-level token for a newline.
  EXPECT_EQ(start[2], MossTokenId("Ċ"));
  EXPECT_EQ(by_default.end()[-3], MossTokenId("<|im_start|>"));
  EXPECT_EQ(by_default.end()[-2], MossTokenId("assistant"));
  EXPECT_EQ(by_default.end()[-1], MossTokenId("Ċ"));
}

TEST_F(MossPromptTest, RefusesTwoPlaceholders) {
  for (const char* prompt : {"<|audio_pad|><|audio_pad|>", "a <|audio_pad|> b\n c<|audio_pad|>"}) {
    SCOPED_TRACE(prompt);
    try {
      transcriber_->PromptIds(3, std::string(prompt));
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& error) {
      // The error here is std::invalid_argument, unlike the runtime_error thrown while loading.
      EXPECT_STREQ(error.what(), "prompt must carry at most one <|audio_pad|> placeholder");
    }
    EXPECT_THROW(ValidatePrompt(std::string(prompt)), std::invalid_argument);
  }
  EXPECT_NO_THROW(ValidatePrompt(std::nullopt));
  EXPECT_NO_THROW(ValidatePrompt(std::string("<|audio_pad|>")));
  // An unclosed tag does not count as a placeholder.
  EXPECT_NO_THROW(ValidatePrompt(std::string("<|audio_pad|")));
}

TEST(MossTranscriberLoad, RefusesDigitsThatAreNotOneToken) {
  test_support::TempDir dir;
  test_support::WriteRandomMoss(dir.path());
  auto vocab = qwen3_asr::ReadJson(dir.path() / "vocab.json");
  // With "7" removed from vocab.json, constructing the transcriber must fail with this exact
  // message.
  vocab.erase("7");
  test_support::WriteJson(dir.path() / "vocab.json", vocab);
  try {
    MossTranscriber transcriber(dir.path());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "digit 7 is not a single token");
  }
}

}  // namespace
}  // namespace moss
