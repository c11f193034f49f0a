#include "models/whisper/transcriber.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mlx/random.h>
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

// Every id below the timestamps except "Ġhello" and end of text: suppressed, they leave a window
// those two choices (the timestamps are left to the timestamp mask).
std::vector<int> AllButHelloAndEnd(const WhisperTokenIds& ids) {
  std::vector<int> suppressed;
  for (int id = 0; id < ids.first_timestamp; ++id) {
    if (id != ids.hello && id != ids.end_of_text) suppressed.push_back(id);
  }
  return suppressed;
}

// The message of the std::runtime_error that construction throws, or "constructed".
std::string Refusal(const std::filesystem::path& dir) {
  try {
    whisper::WhisperTranscriber t(dir);
    return "constructed";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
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

TEST_F(WhisperTranscriberTest, OnlyLowerCaseCodesOfTwoOrThreeLettersAreLanguages) {
  // Without "<|en|>", "<|de|>" and "<|haw|>", neither "<|abcd|>" nor "<|En|>" is a language, so
  // the model has none and is not multilingual.
  Make(json::object());
  auto tokenizer = qwen3_asr::ReadJson(dir_.path() / "tokenizer_config.json");
  for (int id : {ids_.english, ids_.german, ids_.hawaiian}) {
    tokenizer["added_tokens_decoder"].erase(std::to_string(id));
  }
  test_support::WriteJson(dir_.path() / "tokenizer_config.json", tokenizer);
  const whisper::WhisperTranscriber t(dir_.path());
  EXPECT_FALSE(t.is_multilingual());
  for (const char* requested : {"en", "En", "<|En|>", "abcd", "english"}) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(t.LanguageCode(requested), std::nullopt);
  }
}

TEST_F(WhisperTranscriberTest, ReadsAddedTokensListedByPosition) {
  // The added tokens as a list: end of text is id 0, and the words follow the nine listed tokens.
  ids_ = test_support::WriteWhisperTranscriberDir(
      dir_.path(), 3, {{"suppress_tokens", {0}}}, 448,
      test_support::AddedTokensFile::kTokenizerConfigList);
  ASSERT_EQ(ids_.end_of_text, 0);
  const whisper::WhisperTranscriber t(dir_.path());
  EXPECT_TRUE(t.is_multilingual());
  EXPECT_EQ(t.LanguageCode("haw"), "haw");
  EXPECT_EQ(t.LanguageCode("German"), "de");
  EXPECT_EQ(t.DecodeText({ids_.hello, ids_.english, ids_.transcribe, ids_.first_timestamp,
                          ids_.hello + 9, ids_.hello + 5}),
            " hello. world");
  const auto result =
      t.Transcribe(std::vector<float>(16000, 0.01f), Options("english", 2), kNeverCancelled);
  EXPECT_EQ(result.language, "en");
  EXPECT_EQ(result.generated_token_count, 2);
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
    EXPECT_EQ(Refusal(dir.path()), c.error);
  }
  // The added tokens must be in tokenizer_config.json, even where tokenizer.json has them.
  {
    test_support::TempDir dir;
    test_support::WriteWhisperTranscriberDir(dir.path(), 3, json::object(), 448,
                                             test_support::AddedTokensFile::kTokenizerJson);
    EXPECT_THROW(whisper::WhisperTranscriber t(dir.path()), json::out_of_range);
    std::filesystem::remove(dir.path() / "tokenizer_config.json");
    EXPECT_EQ(Refusal(dir.path()),
              "cannot read " + (dir.path() / "tokenizer_config.json").string());
  }
  // The three required ids, when neither the settings nor the added tokens have them.
  auto tokenizer = qwen3_asr::ReadJson(dir_.path() / "tokenizer_config.json");
  tokenizer["added_tokens_decoder"].erase(std::to_string(ids_.end_of_text));
  test_support::WriteJson(dir_.path() / "tokenizer_config.json", tokenizer);
  EXPECT_THROW(whisper::WhisperTranscriber t(dir_.path()), std::bad_optional_access);
  std::filesystem::remove(dir_.path() / "generation_config.json");
  EXPECT_EQ(Refusal(dir_.path()),
            "cannot read " + (dir_.path() / "generation_config.json").string());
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
  // Without a language the prompt is three tokens long, and for a model that is not
  // multilingual two; the default budget is the same.
  EXPECT_EQ(endless.Transcribe(second, {}, kNeverCancelled).generated_token_count, 432);
  auto generation = EndlessGeneration(ids_);
  generation["is_multilingual"] = false;
  test_support::WriteJson(dir_.path() / "generation_config.json", generation);
  const whisper::WhisperTranscriber english_only(dir_.path());
  EXPECT_EQ(english_only.Transcribe(second, Options("en", 0), kNeverCancelled)
                .generated_token_count,
            432);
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

TEST_F(WhisperTranscriberTest, WindowTextsAreTrimmedAndJoinedBySingleSpaces) {
  Make(json::object());
  // Only "Ġhello" and end of text are allowed, and end of text not on the first step: with one
  // token a window, each window decodes " hello".
  test_support::WriteJson(dir_.path() / "generation_config.json",
                          {{"suppress_tokens", AllButHelloAndEnd(ids_)}});
  const whisper::WhisperTranscriber t(dir_.path());
  const auto result =
      t.Transcribe(std::vector<float>(75 * 16000, 0.02f), Options("en", 1), kNeverCancelled);
  EXPECT_EQ(result.text, "hello hello hello");
  EXPECT_EQ(result.generated_token_count, 3);
  EXPECT_EQ(result.finish_reason, qwen3_asr::FinishReason::kLength);
}

TEST_F(WhisperTranscriberTest, TimestampsAndSuppressedIdsAreNeverChosen) {
  Make(json::object());
  // Every id but "Ġhello" and the timestamps is suppressed, end of text included; the timestamps
  // are left to the timestamp mask. Whatever is chosen, greedy or at temperature 5, a window then
  // keeps its whole budget and each token must be "Ġhello": a timestamp would count as a token
  // without adding text. Sampling is seeded, so every run is repeatable.
  auto suppressed = AllButHelloAndEnd(ids_);
  suppressed.push_back(ids_.end_of_text);
  test_support::WriteJson(
      dir_.path() / "generation_config.json",
      {{"suppress_tokens", suppressed}, {"begin_suppress_tokens", json::array()}});
  const whisper::WhisperTranscriber t(dir_.path());
  std::string expected = "hello";
  for (int i = 1; i < 30; ++i) expected += " hello";
  for (float temperature : {0.0f, 5.0f, -1.0f}) {
    SCOPED_TRACE(temperature);
    for (int run = 0; run < (temperature > 0 ? 8 : 1); ++run) {
      mlx::core::random::seed(run);
      const auto result =
          t.Transcribe(std::vector<float>(8000, 0.03f), Options("", 30, temperature),
                       kNeverCancelled);
      EXPECT_EQ(result.generated_token_count, 30);
      EXPECT_EQ(result.finish_reason, qwen3_asr::FinishReason::kLength);
      EXPECT_EQ(result.text, expected);
    }
  }
}

TEST_F(WhisperTranscriberTest, ABeginMaskHoldsOnlyTheFirstStep) {
  Make(json::object());
  // With only "Ġhello" and end of text allowed and end of text banned from the first step, a
  // window keeps at least one token, while later steps may end it. Sampling at temperature 5
  // from seeded states makes the runs repeatable; among these seeds some window ends early.
  test_support::WriteJson(dir_.path() / "generation_config.json",
                          {{"suppress_tokens", AllButHelloAndEnd(ids_)}});
  const whisper::WhisperTranscriber t(dir_.path());
  int ended = 0;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    mlx::core::random::seed(run);
    const auto result =
        t.Transcribe(std::vector<float>(8000, 0.03f), Options("", 30, 5.0f), kNeverCancelled);
    EXPECT_GE(result.generated_token_count, 1);
    ended += result.finish_reason == qwen3_asr::FinishReason::kStop ? 1 : 0;
  }
  EXPECT_GT(ended, 0) << "later steps may end the window";
}

TEST_F(WhisperTranscriberTest, ListsWhollyOutsideTheVocabularySuppressNothing) {
  Make(json::object());
  const int n = ids_.n_vocab;
  // Ids just past either end and at the ends of int; wrapped into the vocabulary they would hit
  // byte 0, " hello" and the last timestamp.
  const std::vector<int> outside = {-1, n, n + ids_.hello, 2147483647, -2147483647 - 1};
  test_support::WriteJson(dir_.path() / "generation_config.json",
                          {{"suppress_tokens", outside}, {"begin_suppress_tokens", outside}});
  const whisper::WhisperTranscriber listed(dir_.path());
  test_support::WriteJson(dir_.path() / "generation_config.json",
                          {{"begin_suppress_tokens", json::array()}});
  const whisper::WhisperTranscriber unlisted(dir_.path());
  for (float level : {0.0f, 0.02f, 0.3f}) {
    SCOPED_TRACE(level);
    const std::vector<float> samples(12000, level);
    const auto ours = listed.Transcribe(samples, Options("en", 12), kNeverCancelled);
    const auto plain = unlisted.Transcribe(samples, Options("en", 12), kNeverCancelled);
    EXPECT_EQ(ours.text, plain.text);
    EXPECT_EQ(ours.generated_token_count, plain.generated_token_count);
    EXPECT_EQ(ours.finish_reason, plain.finish_reason);
  }
}

TEST_F(WhisperTranscriberTest, ANegativeTemperatureDecodesGreedily) {
  const auto t = Make(json::object());
  for (float level : {0.01f, 0.2f}) {
    SCOPED_TRACE(level);
    const std::vector<float> samples(20000, level);
    const auto greedy = t.Transcribe(samples, Options("de", 15, 0.0f), kNeverCancelled);
    const auto negative = t.Transcribe(samples, Options("de", 15, -1.0f), kNeverCancelled);
    EXPECT_EQ(negative.text, greedy.text);
    EXPECT_EQ(negative.generated_token_count, greedy.generated_token_count);
  }
}

TEST_F(WhisperTranscriberTest, DecodeTextDropsSpecialIdsAndCleansUp) {
  Make(json::object());
  const whisper::WhisperTranscriber t(dir_.path());
  const int hello = ids_.hello;
  const int world = hello + 5;
  const int nt = hello + 8;
  const int stop = hello + 9;
  EXPECT_EQ(t.DecodeText({hello, ids_.english, nt, ids_.first_timestamp, stop, world}),
            " hellon't. world");
  EXPECT_EQ(t.DecodeText({}), "");
  // Byte tokens: a quote between spaces closes up; each pair replaces what it finds once, so of
  // two spaces before a full stop one stays.
  EXPECT_EQ(t.DecodeText({' ', '\'', ' ', 'x'}), "'x");
  EXPECT_EQ(t.DecodeText({' ', ' ', '.'}), " .");

  auto tokenizer = qwen3_asr::ReadJson(dir_.path() / "tokenizer_config.json");
  tokenizer["clean_up_tokenization_spaces"] = false;
  test_support::WriteJson(dir_.path() / "tokenizer_config.json", tokenizer);
  const whisper::WhisperTranscriber raw(dir_.path());
  EXPECT_EQ(raw.DecodeText({hello, nt, stop, world}), " hello n't . world");
}

TEST_F(WhisperTranscriberTest, CancelledBeforeAWindowAndAfterAKeptToken) {
  Make(json::object(), /*n_text_ctx=*/4096);
  test_support::WriteJson(dir_.path() / "generation_config.json", EndlessGeneration(ids_));
  const whisper::WhisperTranscriber endless(dir_.path());
  const std::vector<float> window(480000, 0.01f);
  const std::vector<int> prompt = {ids_.start_of_transcript, ids_.no_timestamps};

  const std::atomic<bool> cancelled{true};
  EXPECT_THROW(endless.Transcribe(std::vector<float>(16000, 0.0f), {}, cancelled),
               qwen3_asr::TranscriptionCancelled);
  EXPECT_THROW(endless.TranscribeWindow(window, prompt, 5, 0.0f, cancelled),
               qwen3_asr::TranscriptionCancelled);

  // A window that cannot end before its 4,000 tokens, cancelled from another thread at twice the
  // time a window of one token takes: by then it has kept tokens, and only the check after a
  // kept token can stop it. (Should a slow machine set the flag earlier, the check before the
  // first token stops it; nothing lets it finish.)
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(endless.TranscribeWindow(window, prompt, 1, 0.0f, kNeverCancelled)
                .generated_token_count,
            1);
  const auto one_token = std::chrono::steady_clock::now() - start;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(2 * one_token);
    cancel = true;
  });
  EXPECT_THROW(endless.TranscribeWindow(window, prompt, 4000, 0.0f, cancel),
               qwen3_asr::TranscriptionCancelled);
  canceller.join();
}

}  // namespace
