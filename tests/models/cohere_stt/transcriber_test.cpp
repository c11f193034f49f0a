/*
 * Tests the Cohere transcriber on small fixture models. It covers energy-based cutting, mapping
 * language names to codes, prompts built from the tokenizer's added tokens, load refusals, and a
 * token budget shared across pieces. It also covers temperature sampling, piece-length planning,
 * VAD-driven pieces, and greedy ids against a numpy reference. Most tests write a fixture whose
 * logits always favour one chosen token, so the text, counts and finish reasons follow from the
 * budget and the piece plan alone. The audio is mostly 10 s of constant 0.5 with two short zero
 * gaps, which makes the cut positions predictable.
 */
#include "models/cohere_stt/transcriber.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_port/text.h"
#include "tests/support/cohere_dir.h"
#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A flag that is never set, for calls that must run to completion. The cancellation checks pass
// their own flag, already set to true.
const std::atomic<bool> kNotCancelled{false};

// Logits that always pick "▁hi", or always end the text.
std::vector<float> Logits(const std::string& winner) {
  // There is one logit per vocabulary piece. The winner's lead of 5 makes it the argmax, and at
  // low temperature practically the only draw.
  std::vector<float> logits(test_support::CoherePieces().size(), 0.0f);
  logits[test_support::CohereTokenId(winner)] = 5.0f;
  return logits;
}

std::filesystem::path WriteConstant(const test_support::TempDir& dir, const std::string& winner) {
  test_support::CohereFixture fixture;
  test_support::Tensors tensors = test_support::CohereTensors(fixture);
  test_support::SetConstantLogits(tensors, Logits(winner));
  // Each winner gets its own subfolder, so several fixtures can share one TempDir.
  test_support::WriteCohereDir(dir.path() / winner, fixture, tensors);
  return dir.path() / winner;
}

// DC at 0.5 with zeros at [40,000, 42,000) and [100,000, 102,000): 10 s.
std::vector<float> DcWithGaps() {
  // 160,000 samples are 10 s, and each gap is 2,000 samples long.
  std::vector<float> samples(160000, 0.5f);
  std::fill(samples.begin() + 40000, samples.begin() + 42000, 0.0f);
  std::fill(samples.begin() + 100000, samples.begin() + 102000, 0.0f);
  return samples;
}

Ranges Cuts(const std::vector<float>& samples, float chunk_duration) {
  Ranges out;
  for (const auto& t : EnergyCuts(samples, chunk_duration)) out.emplace_back(t.start, t.end);
  return out;
}

TEST(EnergyCuts, CutsAtTheQuietestTenthOfASecond) {
  // The first two cuts fall in the middle of the first silent window; the third would fall
  // 0.05 s into its piece and moves to 1 s.
  EXPECT_EQ(Cuts(DcWithGaps(), 3.0f),
            (Ranges{{0, 40800}, {40800, 100800}, {100800, 116800}, {116800, 160000}}));
  // A 10 s chunk covers all 160,000 samples, so no cut is made.
  EXPECT_EQ(Cuts(DcWithGaps(), 10.0f), (Ranges{{0, 160000}}));
  // One sample beyond 10 s forces a second piece.
  EXPECT_EQ(Cuts(std::vector<float>(160001, 0.5f), 10.0f).size(), 2u);
  // All silence: every window is 0 and the first wins, 5 s before the nominal boundary.
  EXPECT_EQ(Cuts(std::vector<float>(1600000, 0.0f), 30.0f)[0],
            (std::pair<std::int64_t, std::int64_t>{0, 400800}));
  // Empty audio still yields one empty range rather than none.
  EXPECT_EQ(Cuts({}, 1.0f), (Ranges{{0, 0}}));
}

TEST(LanguageCode, ReadsNamesAndCodesAndFallsBackToEnglish) {
  for (const auto& [language, code] :
       std::vector<std::pair<std::string, std::string>>{{"English", "en"},
                                                        {"EN", "en"},
                                                        {"en", "en"},
                                                        {"auto", "en"},
                                                        {"", "en"},
                                                        {"xx", "en"},
                                                        {"German", "de"},
                                                        {"fr", "fr"},
                                                        {"KOREAN", "ko"},
                                                        {"zh", "zh"}}) {
    // Names and codes match regardless of case. "auto", empty text and unknown codes all fall back
    // to en.
    EXPECT_EQ(LanguageCode(language), code) << language;
  }
}

TEST(CohereTranscriber, BuildsThePromptFromTheAddedTokens) {
  test_support::TempDir dir;
  const CohereTranscriber transcriber(WriteConstant(dir, "\xE2\x96\x81hi"));
  auto id = [](const char* piece) { return test_support::CohereTokenId(piece); };
  // The language token fills both slots 3 and 4; slot 5 carries the punctuation choice.
  const std::vector<int> english = {id("<|startofcontext|>"),
                                    id("<|startoftranscript|>"),
                                    id("<|emo:undefined|>"),
                                    id("<|en|>"),
                                    id("<|en|>"),
                                    id("<|pnc|>"),
                                    id("<|noitn|>"),
                                    id("<|notimestamp|>"),
                                    id("<|nodiarize|>")};
  for (const char* language : {"English", "EN", "en", "auto", ""}) {
    // The second argument true selects <|pnc|>; false selects <|nopnc|>, as the French case shows.
    EXPECT_EQ(transcriber.PromptIds(language, true), english) << language;
  }
  std::vector<int> french = english;
  french[3] = french[4] = id("<|fr|>");
  french[5] = id("<|nopnc|>");
  EXPECT_EQ(transcriber.PromptIds("French", false), french);
  // German has no token in the fixture: its slots are left out.
  EXPECT_EQ(transcriber.PromptIds("de", true).size(), 7u);
}

TEST(CohereTranscriber, LoadRefusals) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> spoil;
    std::string message;
  };
  // Removing id 1 (the end-of-text entry, by the case name) surfaces only as std::map::at's
  // message. An added token at id 16 must be refused with a message that names it.
  const std::vector<Case> cases = {
      {"no end of text", [](nlohmann::json& c) { c["added_tokens_decoder"].erase("1"); },
       "map::at"},
      {"prompt token outside the table",
       [](nlohmann::json& c) {
         // Id 16 is one past the last row of the fixture's 16-row token table.
         c["added_tokens_decoder"]["16"] = {{"content", "<|de|>"}};
       },
       "added token <|de|> has id 16 outside the token table's 16 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto model_dir = WriteConstant(dir, "\xE2\x96\x81hi");
    nlohmann::json config;
    std::ifstream(model_dir / "tokenizer_config.json") >> config;
    c.spoil(config);
    test_support::WriteJson(model_dir / "tokenizer_config.json", config);
    // Any std::exception passes if its message contains the expected text; a successful load
    // counts as a failure.
    try {
      CohereTranscriber transcriber(model_dir);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Without "<|emo:undefined|>" the prompt has eight ids.
  test_support::TempDir dir;
  const auto model_dir = WriteConstant(dir, "\xE2\x96\x81hi");
  nlohmann::json config;
  std::ifstream(model_dir / "tokenizer_config.json") >> config;
  // Erasing added token 4 removes <|emo:undefined|>, according to the comment above. The prompt
  // then simply omits it instead of failing to load.
  config["added_tokens_decoder"].erase("4");
  test_support::WriteJson(model_dir / "tokenizer_config.json", config);
  EXPECT_EQ(CohereTranscriber(model_dir).PromptIds("en", true).size(), 8u);
}

// The fixture's 9-token prompt leaves 3 of its 12 positions: every piece decodes "hi hi hi".
TEST(CohereTranscriber, SharesTheBudgetAcrossPieces) {
  test_support::TempDir dir;
  const CohereTranscriber hi(WriteConstant(dir, "\xE2\x96\x81hi"));
  // This model ends the text at its first step and so produces nothing.
  const CohereTranscriber silent(WriteConstant(dir, "<|endoftext|>"));
  // Every step of this model yields an added language token. It uses up the budget but adds no
  // text.
  const CohereTranscriber language(WriteConstant(dir, "<|en|>"));
  struct Case {
    std::string name;
    const CohereTranscriber* transcriber;
    float chunk_duration;
    int max_new_tokens;
    std::string text;
    int tokens;
    qwen3_asr::FinishReason reason;
  };
  const std::string hi3 = "hi hi hi";
  // With max_new_tokens 0, each piece is limited only by its 3 free positions, so four 3 s pieces
  // give 12 tokens and end with kLength. A budget of 4 is shared: the first piece takes 3 and the
  // second takes 1. A negative budget generates nothing and reports kStop.
  const std::vector<Case> cases = {
      {"four cut pieces", &hi, 3.0f, 0, hi3 + "\n" + hi3 + "\n" + hi3 + "\n" + hi3, 12,
       qwen3_asr::FinishReason::kLength},
      {"one piece", &hi, 1200.0f, 0, hi3, 3, qwen3_asr::FinishReason::kLength},
      {"four tokens", &hi, 3.0f, 4, hi3 + "\nhi", 4, qwen3_asr::FinishReason::kLength},
      {"negative budget", &hi, 3.0f, -1, "", 0, qwen3_asr::FinishReason::kStop},
      {"end of text at once", &silent, 3.0f, 0, "", 0, qwen3_asr::FinishReason::kStop},
      // An added token counts but has no text, and a piece without text adds no "\n".
      {"only added tokens", &language, 3.0f, 0, "", 12, qwen3_asr::FinishReason::kLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CohereOptions options;
    options.chunk_duration = c.chunk_duration;
    options.max_new_tokens = c.max_new_tokens;
    // The upper-case EN must come back as "en" in the result.
    options.language = "EN";
    const auto result = c.transcriber->Transcribe(DcWithGaps(), options, kNotCancelled);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.generated_token_count, c.tokens);
    EXPECT_EQ(result.finish_reason, c.reason);
    EXPECT_EQ(result.language, "en");
    EXPECT_TRUE(result.segments.empty());
  }
  const std::atomic<bool> cancelled{true};
  // A flag that is already set makes Transcribe throw TranscriptionCancelled instead of returning
  // partial text.
  EXPECT_THROW(hi.Transcribe(DcWithGaps(), CohereOptions{}, cancelled),
               qwen3_asr::TranscriptionCancelled);
}

// "▁hi" leads every other token by 5. At temperature 0.05 that is a lead of 100, so every draw is
// "▁hi"; at 10,000 the draw is nearly uniform over the 16 tokens, and twelve "▁hi" in a row would
// have a chance of about 16^-12.
TEST(CohereTranscriber, SamplesAtATemperature) {
  test_support::TempDir dir;
  const CohereTranscriber hi(WriteConstant(dir, "\xE2\x96\x81hi"));
  const std::string four_pieces = "hi hi hi\nhi hi hi\nhi hi hi\nhi hi hi";
  CohereOptions options;
  options.chunk_duration = 3.0f;
  options.temperature = 0.05f;
  const auto sharp = hi.Transcribe(DcWithGaps(), options, kNotCancelled);
  EXPECT_EQ(sharp.text, four_pieces);
  EXPECT_EQ(sharp.generated_token_count, 12);
  options.temperature = 1e4f;
  const auto flat = hi.Transcribe(DcWithGaps(), options, kNotCancelled);
  // A near-uniform draw will almost surely change the text. A drawn end of text can stop a piece
  // early, so the count is only bounded from above.
  EXPECT_NE(flat.text, four_pieces);
  EXPECT_LE(flat.generated_token_count, 12);
}

TEST(PlanPieces, PadsShortCutPiecesToTheMinimumWhateverTheStep) {
  struct Case {
    std::string name;
    Ranges ranges;
    bool by_speech;
    float min_chunk_duration;
    std::vector<std::int64_t> lengths;
  };
  // A 3 s piece followed by a 0.5 s piece: 48,000 and 8,000 samples.
  const Ranges short_last = {{0, 48000}, {48000, 56000}};
  // Padded lengths are capped at 2^27 samples. A minimum of 8,388.608 s (2^27 / 16,000) reaches
  // the cap exactly, and every larger minimum stops there, up to the largest float.
  const std::int64_t longest = std::int64_t{1} << 27;
  // A short cut piece is padded to the minimum length, for example 8,000 to 16,000, or to 40,000
  // for 2.5 s. A piece already at the minimum keeps its length. A lone piece and VAD speech ranges
  // are never padded.
  const std::vector<Case> cases = {
      {"a short last piece", short_last, false, 1.0f, {48000, 16000}},
      {"no minimum", short_last, false, 0.0f, {48000, 8000}},
      {"a lone piece", {{0, 8000}}, false, 1.0f, {8000}},
      {"speech ranges", {{0, 8000}, {20000, 24000}}, true, 1.0f, {8000, 4000}},
      // Pieces of half a second with the default minimum of one second.
      {"a minimum beyond the step", {{0, 16000}, {16000, 20000}}, false, 1.0f, {16000, 16000}},
      {"a minimum of a minute", {{0, 32000}, {32000, 40000}}, false, 60.0f, {960000, 960000}},
      {"2.5 s", short_last, false, 2.5f, {48000, 40000}},
      {"the largest minimum kept", short_last, false, 8388.608f, {longest, longest}},
      {"a huge minimum is bounded", short_last, false, 1e9f, {longest, longest}},
      {"the largest float", short_last, false, 3.4e38f, {longest, longest}},
      {"nothing", {}, false, 1.0f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<silero_vad::Timestamp> ranges;
    for (const auto& [start, end] : c.ranges) ranges.push_back({start, end});
    const std::vector<Piece> pieces = PlanPieces(ranges, c.by_speech, c.min_chunk_duration);
    // Planning only sets lengths: there is one piece per range, and the start and end come through
    // unchanged.
    ASSERT_EQ(pieces.size(), c.ranges.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].start, c.ranges[i].first);
      EXPECT_EQ(pieces[i].end, c.ranges[i].second);
      // A length greater than end - start is how the padding is expressed.
      EXPECT_EQ(pieces[i].length, c.lengths[i]);
    }
  }
}

// With a VAD model the pieces are its speech ranges, whatever the cut step: every block of the
// +20 model is speech, none of the -20 model's.
TEST(CohereTranscriber, TranscribesTheRangesTheVadFinds) {
  test_support::TempDir dir;
  const CohereTranscriber hi(WriteConstant(dir, "\xE2\x96\x81hi"));
  test_support::WriteConstantSileroVadDir(dir.path() / "speech", 20.0f);
  test_support::WriteConstantSileroVadDir(dir.path() / "silence", -20.0f);
  const silero_vad::SileroVAD speech(dir.path() / "speech");
  const silero_vad::SileroVAD silence(dir.path() / "silence");
  struct Case {
    std::string name;
    const silero_vad::SileroVAD* vad;
    float max_chunk_seconds;
    float chunk_duration;
    std::string text;
    int tokens;
    qwen3_asr::FinishReason reason;
  };
  const std::string hi3 = "hi hi hi";
  // With a 3 s maximum, the 10 s of constant speech splits into four ranges, each decoding 3
  // tokens. With 1e30 it stays one range and the 3 s cut step plays no part. Silence gives no
  // ranges, so no text and kStop.
  const std::vector<Case> cases = {
      {"speech in 3-s pieces", &speech, 3.0f, 1200.0f, hi3 + "\n" + hi3 + "\n" + hi3 + "\n" + hi3,
       12, qwen3_asr::FinishReason::kLength},
      {"one range, cut step ignored", &speech, 1e30f, 3.0f, hi3, 3,
       qwen3_asr::FinishReason::kLength},
      {"silence", &silence, 3.0f, 3.0f, "", 0, qwen3_asr::FinishReason::kStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CohereOptions options;
    options.chunk_duration = c.chunk_duration;
    options.vad = c.vad;
    // The fifth slot, 0.5, is the merge gap; the last slot is the case's max_chunk_seconds.
    options.vad_settings = {0.5f, 250, 100, 30, 0.5f, c.max_chunk_seconds};
    const auto result = hi.Transcribe(DcWithGaps(), options, kNotCancelled);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.generated_token_count, c.tokens);
    EXPECT_EQ(result.finish_reason, c.reason);
  }
  CohereOptions options;
  options.vad = &speech;
  options.vad_settings = {0.5f, 250, 100, 30, 0.5f, 3.0f};
  const std::atomic<bool> cancelled{true};
  // A set flag also cancels transcription on the VAD path.
  EXPECT_THROW(hi.Transcribe(DcWithGaps(), options, cancelled), qwen3_asr::TranscriptionCancelled);
}

// Greedy decoding of a random model keeps the ids the numpy reference's greedy loop picks.
TEST(CohereTranscriber, GreedyIdsMatchTheReference) {
  test_support::CohereFixture fixture;
  // A sequence length of 40 leaves room for the 9-id prompt plus the 31 new ids requested below.
  fixture.max_sequence_length = 40;
  fixture.some_biases = true;
  fixture.seed = 5;
  test_support::TempDir dir;
  test_support::WriteCohereDir(dir.path() / "model", fixture);
  const CohereTranscriber transcriber(dir.path() / "model");
  const mx::array audio = test_support::RandomArray({12000}, 8, 0.1f);
  mx::save((dir.path() / "samples.npy").string(), audio);
  const std::vector<int> prompt = transcriber.PromptIds("en", true);
  std::string ids;
  for (int id : prompt) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  std::istringstream lines(
      test_support::RunPython("tests/models/cohere_stt/model_reference.py",
                              {"greedy", (dir.path() / "model").string(),
                               (dir.path() / "samples.npy").string(), ids, "31"}));
  std::vector<int> expected;
  for (int id; lines >> id;) expected.push_back(id);
  // Temperature 0.0 selects greedy decoding, matching the reference's greedy loop; 31 is the same
  // new-token limit given to the script.
  const ChunkTranscription chunk = transcriber.TranscribeChunk(test_support::FloatValues(audio),
                                                               prompt, 31, 0.0f, kNotCancelled);
  EXPECT_EQ(chunk.generated_token_count, static_cast<int>(expected.size()));
  // The expected text is the reference ids decoded and then trimmed, so the chunk's text must
  // match that exact form.
  EXPECT_EQ(chunk.text, app_port::TrimWhitespace(transcriber.DecodeText(expected), true));
  // More than three ids are required so that an immediate end of text cannot pass as a match.
  EXPECT_GT(expected.size(), 3u);
}

}  // namespace
}  // namespace cohere_stt
