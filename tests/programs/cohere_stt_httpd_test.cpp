// cohere_stt_httpd as a client sees it, on the tiny Cohere model whose logits always pick "▁hi":
// its 9-token prompt leaves 3 of 12 positions, so every piece reads "hi hi hi" and the default
// budget (12) covers four pieces. VAD directories are tiny Silero models whose output is fixed:
// the final convolution zeroed and its bias +20 (every block is speech) or -20 (none is).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/cohere_dir.h"
#include "tests/support/http_client.h"
#include "tests/support/model_dir.h"
#include "tests/support/server_process.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FormPart;
using test_support::HttpExchange;

const std::string kProgram = COHERE_STT_HTTPD;
// One piece of audio decodes to three "hi" tokens with punctuation on; with punctuation off the
// prompt is one id shorter, so four tokens fit (kHi4).
const std::string kHi3 = "hi hi hi";
const std::string kHi4 = "hi hi hi hi";
// Pieces are joined with "\n" in the answer, so four cut pieces of three tokens each fill the
// default budget of 12 exactly.
const std::string kFourPieces = kHi3 + "\n" + kHi3 + "\n" + kHi3 + "\n" + kHi3;

// 10 s of DC at 0.5 with zeros at [40,000, 42,000) and [100,000, 102,000): a cut step of 3 s
// gives four pieces or more.
std::vector<float> DcWithGaps() {
  // 160,000 samples over 10 s is 16,000 per second, so the gaps start at 2.5 s and 6.25 s and each
  // lasts 0.125 s; a 3 s step needs at least ceil(10 / 3) = 4 pieces.
  std::vector<float> samples(160000, 0.5f);
  std::fill(samples.begin() + 40000, samples.begin() + 42000, 0.0f);
  std::fill(samples.begin() + 100000, samples.begin() + 102000, 0.0f);
  return samples;
}

// The WAV is always the first part, named "file" with filename "a.wav"; the extra fields follow in
// the order given.
std::string Upload(const std::vector<FormPart>& fields) {
  std::vector<FormPart> parts = {{"file", test_support::WavBytes(DcWithGaps()), "a.wav"}};
  parts.insert(parts.end(), fields.begin(), fields.end());
  return test_support::MultipartRequest("/v1/audio/transcriptions", parts);
}

// The six VAD settings 0.5 / 250 / 100 / 30, gap 0.5 s, longest piece `max_seconds`, after the
// directory.
std::vector<FormPart> VadFields(const std::string& directory, const std::string& max_seconds) {
  // The third member of a FormPart is the filename, which the file part sets to "a.wav"; it is
  // left empty for plain form fields.
  return {{"vad_model_directory", directory, {}}, {"vad_threshold", "0.5", {}},
          {"vad_min_speech_ms", "250", {}},        {"vad_min_silence_ms", "100", {}},
          {"vad_speech_pad_ms", "30", {}},         {"vad_merge_gap_seconds", "0.5", {}},
          {"vad_max_chunk_seconds", max_seconds, {}}};
}

void WriteHiModel(const std::filesystem::path& dir,
                  const test_support::CohereFixture& fixture = {}) {
  test_support::Tensors tensors = test_support::CohereTensors(fixture);
  // One logit per vocabulary piece: 5 for "▁hi" and 0 for every other piece, so the
  // highest-scoring choice is "▁hi" at every step.
  std::vector<float> logits(test_support::CoherePieces().size(), 0.0f);
  logits[test_support::CohereTokenId("\xE2\x96\x81hi")] = 5.0f;
  test_support::SetConstantLogits(tensors, logits);
  test_support::WriteCohereDir(dir, fixture, tensors);
  // Without punctuation the prompt is one id shorter, so the answer is one "hi" longer.
  test_support::DropAddedToken(dir, "<|nopnc|>");
}

// All tests in this suite share one server and one temporary directory, created once in
// SetUpTestSuite; the model and both VAD directories are written before the server starts, because
// the server is given the model path on its command line.
class CohereHttpd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    WriteHiModel(dir_->path() / "model");
    test_support::WriteConstantSileroVadDir(dir_->path() / "speech", 20.0f);
    test_support::WriteConstantSileroVadDir(dir_->path() / "silence", -20.0f);
    server_ = new test_support::ServerProcess(kProgram,
                                              {"--model-path", (dir_->path() / "model").string()});
  }
  static void TearDownTestSuite() {
    // The server is shut down and deleted before the directory it reads from is deleted; a nonzero
    // exit status fails the suite.
    EXPECT_EQ(server_->Shutdown(), 0);
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }
  static std::string Vad(const char* name) { return (dir_->path() / name).string(); }
  static inline test_support::TempDir* dir_ = nullptr;
  static inline test_support::ServerProcess* server_ = nullptr;
};

TEST_F(CohereHttpd, AnswersPlainAndStreamed) {
  // With no form fields the 10 s upload is decoded as a single piece, so the answer is one kHi3.
  const auto plain = HttpExchange(port(), Upload({}));
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.body, json({{"text", kHi3}}).dump());

  struct Case {
    std::string name;
    std::vector<FormPart> fields;
    std::string text;
    int tokens;
    std::string language;
    std::string reason;
  };
  // Token counts follow from three tokens per piece: four pieces give 12 with reason "length"; a
  // budget of 4 takes three tokens from the first piece and one from the second; all-silence VAD
  // yields no pieces, 0 tokens and reason "stop".
  const std::vector<Case> cases = {
      {"four cut pieces", {{"chunk_duration", "3", {}}}, kFourPieces, 12, "en", "length"},
      {"French", {{"language", "French", {}}}, kHi3, 3, "fr", "length"},
      {"a budget of four", {{"chunk_duration", "3", {}}, {"max_new_tokens", "4", {}}},
       kHi3 + "\nhi", 4, "en", "length"},
      {"speech by VAD", VadFields(Vad("speech"), "3"), kFourPieces, 12, "en", "length"},
      {"silence by VAD", VadFields(Vad("silence"), "3"), "", 0, "en", "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FormPart> fields = c.fields;
    // Streaming with metadata turns the answer into server-sent events, with one done event
    // followed by the [DONE] marker.
    fields.push_back({"stream", "true", {}});
    fields.push_back({"include_generation_metadata", "1", {}});
    const auto answer = HttpExchange(port(), Upload(fields));
    ASSERT_EQ(answer.status, 200);
    // ordered_json keeps keys in insertion order when dumped, whereas plain json sorts them, so
    // the expected string matches the server's key order byte for byte.
    nlohmann::ordered_json event;
    event["type"] = "transcript.text.done";
    event["text"] = c.text;
    event["generation_metadata"] = {{"generated_token_count", c.tokens},
                                    {"language", c.language},
                                    {"finish_reason", c.reason}};
    // Keep-alive lines are stripped first; what remains must be exactly the done event and [DONE].
    EXPECT_EQ(test_support::WithoutKeepAlives(answer.body),
              "data: " + event.dump() + "\n\ndata: [DONE]\n\n");
  }
}

// The cases fix the order of validation: both numbers are parsed before either range is checked
// (budget, then temperature), then the durations, then the VAD directory, then each VAD setting in
// form order.
TEST_F(CohereHttpd, ReadsItsFormFieldsInOrder) {
  const std::string kVadRange = "VAD settings must be finite and nonnegative";
  const std::string kDurations = "chunk durations must be finite and nonnegative";
  const std::string kShortPieces =
      "vad_max_chunk_seconds must be at least 0.256 (one VAD block of 4096 samples)";
  const auto with = [](std::vector<FormPart> fields, const std::string& name,
                       const std::string& value) {
    bool replaced = false;
    for (auto& field : fields) {
      // The comma operator sets the value and the flag in one statement; every field with that
      // name is replaced.
      if (field.name == name) field.value = value, replaced = true;
    }
    // If no field has that name, it is appended at the end instead.
    if (!replaced) fields.push_back({name, value, {}});
    return fields;
  };
  const auto without = [](std::vector<FormPart> fields, const std::string& name) {
    // Every field with that name is removed, not only the first.
    std::erase_if(fields, [&](const FormPart& field) { return field.name == name; });
    return fields;
  };
  const auto vad = VadFields(Vad("speech"), "3");
  struct Case {
    std::string name;
    std::vector<FormPart> fields;
    std::string detail;  // empty: 200 with `text`
    std::string text = {};
  };
  const std::vector<Case> cases = {
      {"punctuation off", {{"use_punctuation", "off", {}}}, "", kHi4},
      {"punctuation on", {{"use_punctuation", " YES ", {}}}, "", kHi3},
      {"other text is off", {{"use_punctuation", "punctuated", {}}}, "", kHi4},
      {"negative budget", {{"max_new_tokens", "-1", {}}}, "max_new_tokens must be nonnegative"},
      {"fractional budget", {{"max_new_tokens", "1.5", {}}}, "max_new_tokens must be an integer"},
      {"budget read before temperature",
       {{"max_new_tokens", "abc", {}}, {"temperature", "-1", {}}},
       "max_new_tokens must be an integer"},
      {"both read before either range",
       {{"max_new_tokens", "-1", {}}, {"temperature", "nan", {}}},
       "temperature must be a finite number"},
      {"budget range before temperature range",
       {{"max_new_tokens", "-1", {}}, {"temperature", "-0.1", {}}},
       "max_new_tokens must be nonnegative"},
      {"negative temperature", {{"temperature", "-0.1", {}}}, "temperature must be nonnegative"},
      {"temperature before durations",
       {{"temperature", "-1", {}}, {"chunk_duration", "abc", {}}},
       "temperature must be nonnegative"},
      {"infinite chunk", {{"chunk_duration", "inf", {}}}, "chunk_duration must be a finite number"},
      {"bad minimum", {{"min_chunk_duration", "x", {}}},
       "min_chunk_duration must be a finite number"},
      {"zero chunk", {{"chunk_duration", "0", {}}}, kDurations},
      {"negative minimum", {{"min_chunk_duration", "-0.5", {}}}, kDurations},
      {"zero minimum", {{"min_chunk_duration", "0", {}}}, "", kHi3},
      {"negative zero minimum", {{"min_chunk_duration", "-0", {}}}, "", kHi3},
      // Short pieces are padded beyond the cut step to the minimum.
      {"minimum beyond the step", {{"chunk_duration", "2", {}}, {"min_chunk_duration", "3", {}}},
       "", kFourPieces},
      {"durations before the directory",
       {{"chunk_duration", "0", {}}, {"vad_model_directory", "", {}}}, kDurations},
      {"empty directory before the settings", {{"vad_model_directory", "", {}}},
       "vad_model_directory must name a directory"},
      {"empty directory with settings", with(vad, "vad_model_directory", ""),
       "vad_model_directory must name a directory"},
      {"no settings", {{"vad_model_directory", Vad("speech"), {}}},
       "vad_threshold is required with vad_model_directory"},
      {"first missing in order", without(without(vad, "vad_min_silence_ms"), "vad_speech_pad_ms"),
       "vad_min_silence_ms is required with vad_model_directory"},
      {"an empty setting is missing", with(vad, "vad_max_chunk_seconds", ""),
       "vad_max_chunk_seconds is required with vad_model_directory"},
      {"bad threshold", with(vad, "vad_threshold", "abc"), "vad_threshold must be a finite number"},
      {"bad value before a later missing one",
       without(with(vad, "vad_min_speech_ms", "1.5"), "vad_merge_gap_seconds"),
       "vad_min_speech_ms must be an integer"},
      {"threshold above 1", with(vad, "vad_threshold", "1.5"), kVadRange},
      {"threshold below 0", with(vad, "vad_threshold", "-0.1"), kVadRange},
      {"negative speech", with(vad, "vad_min_speech_ms", "-1"), kVadRange},
      {"negative silence", with(vad, "vad_min_silence_ms", "-1"), kVadRange},
      {"negative pad", with(vad, "vad_speech_pad_ms", "-1"), kVadRange},
      {"negative gap", with(vad, "vad_merge_gap_seconds", "-0.5"), kVadRange},
      {"zero maximum", with(vad, "vad_max_chunk_seconds", "0"), kVadRange},
      // Pieces shorter than one VAD block would multiply the passes.
      {"maximum of 1e-9 s", with(vad, "vad_max_chunk_seconds", "1e-9"), kShortPieces},
      {"maximum just below a block", with(vad, "vad_max_chunk_seconds", "0.2559"), kShortPieces},
      {"threshold 1 and gap -0", with(with(vad, "vad_threshold", "1"), "vad_merge_gap_seconds", "-0"),
       "", kFourPieces},
      // A huge maximum saturates: one piece.
      {"huge maximum", VadFields(Vad("speech"), "1e30"), "", kHi3},
      {"settings ignored without a directory",
       {{"vad_threshold", "abc", {}}, {"vad_min_speech_ms", "-1", {}}}, "", kHi3},
  };
  // An empty detail means the request must succeed with the given text; otherwise a 400 with
  // exactly that detail is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = HttpExchange(port(), Upload(c.fields));
    if (c.detail.empty()) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, json({{"text", c.text}}).dump());
    } else {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, json({{"detail", c.detail}}).dump());
    }
  }
}

TEST_F(CohereHttpd, NamesItself) {
  const auto models = HttpExchange(port(), test_support::HttpRequest("GET", "/v1/models"));
  ASSERT_EQ(models.status, 200);
  // The id is taken from the first entry of "data" and must end in exactly twelve lowercase hex
  // digits.
  const std::string id = json::parse(models.body)["data"][0]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^tavu-cohere_stt-[0-9a-f]{12}$"))) << id;
}

// One server of its own, so that the cache starts empty: the model of a directory stays loaded
// after its files are gone, a failed load empties the cache, and a request without a directory
// still transcribes.
TEST(CohereHttpdVadCache, KeepsTheLastModelAndForgetsItOnAFailedLoad) {
  test_support::TempDir dir;
  WriteHiModel(dir.path() / "model");
  test_support::WriteConstantSileroVadDir(dir.path() / "a", 20.0f);
  // A Silero configuration beside 65 MiB of weights (sparse: no disk space).
  test_support::WriteConstantSileroVadDir(dir.path() / "large", 20.0f);
  // Writing one byte creates the file; resize_file then extends it to 65 << 20 = 68,157,440 bytes
  // without writing them.
  std::ofstream(dir.path() / "large" / "more.safetensors").put('\0');
  std::filesystem::resize_file(dir.path() / "large" / "more.safetensors", 65u << 20);
  test_support::ServerProcess server(kProgram,
                                     {"--model-path", (dir.path() / "model").string()});
  const std::string a = (dir.path() / "a").string();
  const std::string failed = R"({"detail":"Transcription failed."})";
  struct Step {
    std::string name;
    std::vector<FormPart> fields;
    int status;
    std::string body;
  };
  // Steps run in order and depend on each other: the second proves the cache hit after deletion,
  // the missing directory empties the cache, so naming a again fails because its files are gone.
  const std::vector<Step> steps = {
      {"loads a", VadFields(a, "3"), 200, json({{"text", kFourPieces}}).dump()},
      {"a deleted, still cached", VadFields(a, "3"), 200, json({{"text", kFourPieces}}).dump()},
      {"a missing directory", VadFields((dir.path() / "missing").string(), "3"), 500, failed},
      {"a named again", VadFields(a, "3"), 500, failed},
      {"the Cohere model as a VAD", VadFields((dir.path() / "model").string(), "3"), 500, failed},
      {"weights beyond the bound", VadFields((dir.path() / "large").string(), "3"), 500, failed},
      {"no directory", {}, 200, json({{"text", kHi3}}).dump()},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto answer = HttpExchange(server.port(), Upload(step.fields));
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.body, step.body);
    // Before the next step, the server's request states must come back as an empty JSON object, so
    // no earlier request is still in flight.
    EXPECT_TRUE(test_support::AwaitRequestStates(server.port(), json::object()));
    // a is deleted only after its first successful load, so the next step can succeed only from
    // the cache.
    if (step.name == "loads a") std::filesystem::remove_all(a);
  }
  EXPECT_EQ(server.Shutdown(), 0);
}

// Forty clients post half a minute of audio each and vanish once the body is sent, taking every
// upload slot. The model is wide enough that decoding all forty would keep the server busy for
// seconds; none of them is decoded, so the server idles at once and the next upload, of one
// second, is answered as soon as it is decoded.
TEST(CohereHttpdDepartures, UploadsWhoseClientsVanishAreNotDecoded) {
  test_support::TempDir dir;
  test_support::CohereFixture fixture;
  // A wider and deeper model makes decoding forty 30 s uploads slow enough that any decoding of
  // them would show up as busy time.
  fixture.d_model = 256;
  fixture.n_layers = 12;
  WriteHiModel(dir.path(), fixture);
  test_support::ServerProcess server(kProgram, {"--model-path", dir.path().string()});
  const auto upload = [](double seconds) {
    return test_support::MultipartRequest(
        "/v1/audio/transcriptions",
        {{"file", test_support::WavBytes(test_support::Tone(seconds)), "a.wav"}});
  };
  // Forty clients send a 30 s upload and vanish; the server may stay busy for less than 0.2 s
  // afterwards.
  EXPECT_LT(test_support::BusySecondsAfterVanishingClients(server, upload(30.0), 40), 0.2);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = HttpExchange(server.port(), upload(1.0));
  // The 1 s upload must be answered within a second, which would not happen if abandoned uploads
  // were still queued ahead of it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, json({{"text", kHi3}}).dump());
  EXPECT_EQ(server.Shutdown(), 0);
}

TEST(CohereHttpdCommandLine, ServesOnlyItsKind) {
  test_support::TempDir dir;
  WriteHiModel(dir.path());
  test_support::ChildProcess child(
      kProgram, {"--model-path", dir.path().string(), "--model-kind", "parakeet"});
  // Wait returns the exit status; status 2 with this exact stderr line and empty stdout marks a
  // rejected model kind.
  ASSERT_EQ(child.Wait(10s), 2);
  EXPECT_EQ(child.RestOfStderr(), kProgram + ": only --model-kind cohere_stt is served\n");
  EXPECT_EQ(child.RestOfStdout(), "");
  // The same directory with --model-kind cohere_stt starts normally and shuts down with status 0.
  test_support::ServerProcess named(
      kProgram, {"--model-path", dir.path().string(), "--model-kind", "cohere_stt"});
  EXPECT_EQ(named.Shutdown(), 0);
}

TEST(CohereHttpdCommandLine, AModelWithoutEndOfTextFailsTheLoad) {
  test_support::TempDir dir;
  WriteHiModel(dir.path());
  json config;
  std::ifstream(dir.path() / "tokenizer_config.json") >> config;
  // The entry under key "1" is erased from added_tokens_decoder, which is what makes the load fail
  // below.
  config["added_tokens_decoder"].erase("1");
  test_support::WriteJson(dir.path() / "tokenizer_config.json", config);
  test_support::ChildProcess child(kProgram,
                                   {"--model-path", dir.path().string(), "--supervised"});
  // With --supervised the failed load exits with status 1 and reports one JSON "failed" event on
  // stdout whose reason carries the std::out_of_range text from map::at.
  ASSERT_EQ(child.Wait(20s), 1);
  EXPECT_EQ(child.RestOfStdout(),
            R"({"event":"failed","reason":"model load failed: map::at"})"
            "\n");
}

}  // namespace
