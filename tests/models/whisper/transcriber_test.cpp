#include "models/whisper/transcriber.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/checkpoint.h"
#include "tests/support/model_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_dir.h"

namespace {

using nlohmann::json;
using test_support::WhisperTokenIds;

const std::atomic<bool> kNeverCancelled{false};

whisper::WhisperOptions Options(const std::string& language, int max_new_tokens,
                                float temperature = 0.0f) {
  whisper::WhisperOptions options;
  options.language = language;
  options.max_new_tokens = max_new_tokens;
  options.temperature = temperature;
  return options;
}

// Generation settings that never let a window end: end of text is suppressed on every step, so
// each window keeps exactly its budget of tokens.
json EndlessGeneration(const WhisperTokenIds& ids) {
  return {{"suppress_tokens", {ids.end_of_text}}};
}

class WhisperTranscriberTest : public ::testing::Test {
 protected:
  whisper::WhisperTranscriber Make(const json& generation, int n_text_ctx = 448) {
    ids_ = test_support::WriteWhisperTranscriberDir(dir_.path(), 3, generation, n_text_ctx);
    return whisper::WhisperTranscriber(dir_.path());
  }

  test_support::TempDir dir_;
  WhisperTokenIds ids_;
};

TEST_F(WhisperTranscriberTest, LanguagesComeFromAddedTokensAndSettings) {
  const auto t = Make(json::object());
  EXPECT_TRUE(t.is_multilingual());
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" English\n", "en"}, {"EN", "en"},      {"<|EN|>", "en"}, {"haw", "haw"},
      {"german", "de"},     {"xx", std::nullopt}, {"", std::nullopt}, {"abcd", std::nullopt},
      {"french", std::nullopt},
  };
  for (const auto& [requested, code] : cases) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(t.LanguageCode(requested), code);
  }
}

TEST_F(WhisperTranscriberTest, ReportsNoLanguageWhenNotMultilingual) {
  const auto t = Make({{"is_multilingual", false}, {"suppress_tokens", {2}}});
  const auto result =
      t.Transcribe(std::vector<float>(1000, 0.01f), Options("en", 1), kNeverCancelled);
  EXPECT_EQ(result.language, std::nullopt);
}

TEST_F(WhisperTranscriberTest, ConstructionRefusals) {
  Make(json::object());
  struct Case {
    std::string name;
    json generation;
    int n_text_ctx;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"start of transcript past the vocabulary",
       {{"decoder_start_token_id", ids_.n_vocab}}, 448,
       "decoder_start_token_id " + std::to_string(ids_.n_vocab) +
           " is outside the vocabulary of " + std::to_string(ids_.n_vocab) + " tokens"},
      {"a negative end of text", {{"eos_token_id", -1}}, 448,
       "eos_token_id -1 is outside the vocabulary of " + std::to_string(ids_.n_vocab) +
           " tokens"},
      {"a transcribe id past the vocabulary", {{"task_to_id", {{"transcribe", 100000}}}}, 448,
       "task_to_id transcribe 100000 is outside the vocabulary of " +
           std::to_string(ids_.n_vocab) + " tokens"},
      {"a language id past the vocabulary", {{"lang_to_id", {{"<|xx|>", 99999}}}}, 448,
       "language xx 99999 is outside the vocabulary of " + std::to_string(ids_.n_vocab) +
           " tokens"},
      {"no room for the prompt and one token", json::object(), 4,
       "config.json n_text_ctx 4 leaves no room for a prompt of 4 tokens and one more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    test_support::WriteWhisperTranscriberDir(dir.path(), 3, c.generation, c.n_text_ctx);
    try {
      whisper::WhisperTranscriber t(dir.path());
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The three required ids, when neither the settings nor the added tokens have them.
  auto tokenizer = qwen3_asr::ReadJson(dir_.path() / "tokenizer_config.json");
  tokenizer["added_tokens_decoder"].erase(std::to_string(ids_.end_of_text));
  test_support::WriteJson(dir_.path() / "tokenizer_config.json", tokenizer);
  EXPECT_THROW(whisper::WhisperTranscriber t(dir_.path()), std::bad_optional_access);
  std::filesystem::remove(dir_.path() / "generation_config.json");
  try {
    whisper::WhisperTranscriber t(dir_.path());
    ADD_FAILURE() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "cannot read " + (dir_.path() / "generation_config.json").string());
  }
}

TEST_F(WhisperTranscriberTest, BudgetPerWindow) {
  Make(json::object());
  test_support::WriteJson(dir_.path() / "generation_config.json", EndlessGeneration(ids_));
  const whisper::WhisperTranscriber endless(dir_.path());
  const std::vector<float> second(16000, 0.0f);
  const std::vector<std::pair<int, int>> cases = {{0, 432}, {1000, 443}, {-5, 1}, {7, 7}};
  for (const auto& [requested, budget] : cases) {
    SCOPED_TRACE(requested);
    const auto result = endless.Transcribe(second, Options("en", requested), kNeverCancelled);
    EXPECT_EQ(result.generated_token_count, budget);
    EXPECT_EQ(result.finish_reason, qwen3_asr::FinishReason::kLength);
  }
  // Without a language the prompt is three tokens long; the default budget is the same.
  EXPECT_EQ(endless.Transcribe(second, {}, kNeverCancelled).generated_token_count, 432);
}

TEST_F(WhisperTranscriberTest, WindowsAreThirtySecondsApart) {
  Make(json::object());
  test_support::WriteJson(dir_.path() / "generation_config.json", EndlessGeneration(ids_));
  const whisper::WhisperTranscriber t(dir_.path());
  const std::vector<std::pair<std::size_t, int>> cases = {
      {480000, 1}, {480001, 2}, {0, 1}, {75 * 16000, 3}};
  for (const auto& [samples, windows] : cases) {
    SCOPED_TRACE(samples);
    const auto result =
        t.Transcribe(std::vector<float>(samples, 0.02f), Options("", 1), kNeverCancelled);
    EXPECT_EQ(result.generated_token_count, windows);
    EXPECT_EQ(result.finish_reason, qwen3_asr::FinishReason::kLength);
  }
}

TEST_F(WhisperTranscriberTest, TimestampsAndSuppressedIdsAreNeverChosen) {
  Make(json::object());
  // Every id but "Ġhello", end of text and the timestamps is suppressed; the timestamps are left
  // to the timestamp mask. Whatever is chosen, greedy or at temperature 5, each kept token must
  // then be "Ġhello": a timestamp would count as a token without adding text.
  const int hello = 256 + 4;  // the word's last prefix in the word vocabulary
  std::vector<int> suppressed;
  for (int id = 0; id < ids_.first_timestamp; ++id) {
    if (id != hello && id != ids_.end_of_text) suppressed.push_back(id);
  }
  test_support::WriteJson(dir_.path() / "generation_config.json",
                          {{"suppress_tokens", suppressed},
                           {"begin_suppress_tokens", json::array()}});
  const whisper::WhisperTranscriber t(dir_.path());
  for (float temperature : {0.0f, 5.0f, -1.0f}) {
    SCOPED_TRACE(temperature);
    for (int run = 0; run < (temperature > 0 ? 8 : 1); ++run) {
      const auto result =
          t.Transcribe(std::vector<float>(8000, 0.03f), Options("", 30, temperature),
                       kNeverCancelled);
      std::string expected;
      for (int i = 0; i < result.generated_token_count; ++i) {
        expected += i == 0 ? "hello" : " hello";
      }
      EXPECT_EQ(result.text, expected);
    }
  }
}

TEST_F(WhisperTranscriberTest, ABeginMaskHoldsOnlyTheFirstStep) {
  Make(json::object());
  // With only "Ġhello" and end of text allowed and end of text banned from the first step, a
  // window keeps at least one token, while later steps may end it.
  const int hello = 256 + 4;
  std::vector<int> suppressed;
  for (int id = 0; id < ids_.first_timestamp; ++id) {
    if (id != hello && id != ids_.end_of_text) suppressed.push_back(id);
  }
  test_support::WriteJson(dir_.path() / "generation_config.json",
                          {{"suppress_tokens", suppressed}});
  const whisper::WhisperTranscriber t(dir_.path());
  int ended = 0;
  for (int run = 0; run < 10; ++run) {
    const auto result =
        t.Transcribe(std::vector<float>(8000, 0.03f), Options("", 30, 5.0f), kNeverCancelled);
    EXPECT_GE(result.generated_token_count, 1);
    ended += result.finish_reason == qwen3_asr::FinishReason::kStop ? 1 : 0;
  }
  EXPECT_GT(ended, 0) << "later steps may end the window";
}

TEST_F(WhisperTranscriberTest, DecodeTextDropsSpecialIdsAndCleansUp) {
  Make(json::object());
  const whisper::WhisperTranscriber t(dir_.path());
  // Ids of the word vocabulary: bytes first, then each word's prefixes, the word last.
  const int hello = 256 + 4;
  const int world = hello + 5;
  const int nt = world + 3;
  const int stop = nt + 1;
  EXPECT_EQ(t.DecodeText({hello, ids_.english, nt, ids_.first_timestamp, stop, world}),
            " hellon't. world");
  EXPECT_EQ(t.DecodeText({}), "");

  auto tokenizer = qwen3_asr::ReadJson(dir_.path() / "tokenizer_config.json");
  tokenizer["clean_up_tokenization_spaces"] = false;
  test_support::WriteJson(dir_.path() / "tokenizer_config.json", tokenizer);
  const whisper::WhisperTranscriber raw(dir_.path());
  EXPECT_EQ(raw.DecodeText({hello, nt, stop, world}), " hello n't . world");
}

TEST_F(WhisperTranscriberTest, CancelledBeforeAWindowAndAfterAKeptToken) {
  const auto t = Make(json::object());
  const std::atomic<bool> cancelled{true};
  EXPECT_THROW(t.Transcribe(std::vector<float>(16000, 0.0f), {}, cancelled),
               qwen3_asr::TranscriptionCancelled);
  EXPECT_THROW(t.TranscribeWindow(std::vector<float>(480000, 0.0f), {ids_.start_of_transcript},
                                  5, 0.0f, cancelled),
               qwen3_asr::TranscriptionCancelled);
}

}  // namespace
