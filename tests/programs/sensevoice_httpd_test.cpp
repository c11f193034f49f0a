// sensevoice_httpd as a client sees it, on a tiny SenseVoice whose every output row says token
// 24885 (language "en", text "w24885") and on tiny Silero VAD models that find speech everywhere
// or nowhere: the tagged answers, the form fields in their order, the VAD model cache, and a
// random SenseVoice on which the language and normalisation fields reach the model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/sensevoice/adapter.h"
#include "models/sensevoice/transcriber.h"
#include "tests/support/child_process.h"
#include "tests/support/fifo.h"
#include "tests/support/http_client.h"
#include "tests/support/sensevoice_dir.h"
#include "tests/support/server_process.h"
#include "tests/support/silero_vad_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::FormPart;
using test_support::HttpExchange;

const std::string kProgram = SENSEVOICE_HTTPD;
const std::string kRequired = " is required with vad_model_directory";
const std::string kNonnegative = "VAD settings must be nonnegative";
const std::string kChunkMessage = "a chunk must hold a sample and its overlap must be nonnegative";
const std::string kOverlapMessage = "the overlap must be shorter than a chunk";
const std::string kFailed = R"({"detail":"Transcription failed."})";
const std::string kBlockMessage =
    "vad_max_chunk_seconds must be at least 0.256 (one VAD block of 4096 samples)";

// An upload of `samples` (float32, so the server decodes exactly these values) with extra fields.
std::string Upload(const std::vector<float>& samples, const std::vector<FormPart>& fields) {
  std::vector<FormPart> parts = {
      {"file", test_support::WavBytes(samples, test_support::WavFormat::kFloat32), "a.wav"}};
  parts.insert(parts.end(), fields.begin(), fields.end());
  return test_support::MultipartRequest("/v1/audio/transcriptions", parts);
}

std::string Upload(const std::vector<FormPart>& fields) {
  return Upload(test_support::Tone(1.0), fields);
}

// The six VAD settings with the given window and overlap, after the directory.
std::vector<FormPart> VadFields(const std::string& directory, const std::string& chunk = "0.4",
                                const std::string& overlap = "0.1") {
  return {{"vad_model_directory", directory, {}},    {"vad_threshold", "0.5", {}},
          {"vad_min_speech_ms", "250", {}},          {"vad_min_silence_ms", "100", {}},
          {"vad_speech_pad_ms", "30", {}},           {"vad_max_chunk_seconds", chunk, {}},
          {"vad_chunk_overlap_seconds", overlap, {}}};
}

// `fields` without the one named `name`.
std::vector<FormPart> Without(std::vector<FormPart> fields, const std::string& name) {
  std::erase_if(fields, [&](const FormPart& part) { return part.name == name; });
  return fields;
}

// `fields` with the value of `name` replaced.
std::vector<FormPart> With(std::vector<FormPart> fields, const std::string& name,
                           const std::string& value) {
  for (auto& part : fields) {
    if (part.name == name) part.value = value;
  }
  return fields;
}

// A segment of the constant model's pass over [start, end) seconds.
ordered_json TaggedSegment(double start, double end) {
  ordered_json segment;
  segment["start"] = start;
  segment["end"] = end;
  segment["speaker"] = "";
  segment["text"] = "w24885";
  segment["language"] = "en";
  segment["emotion"] = "token_24885";
  segment["event"] = "token_24885";
  return segment;
}

std::string Detail(const std::string& message) { return json({{"detail", message}}).dump(); }

// The constant model; a VAD model that finds speech everywhere and one that finds none.
class SenseVoiceHttpd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir;
    test_support::WriteSenseVoiceDir(dir_->path() / "model",
                                     test_support::ConstantTokenSenseVoice(24885));
    test_support::WriteConstantSileroVadDir(dir_->path() / "speech", 20.0f);
    test_support::WriteConstantSileroVadDir(dir_->path() / "silence", -20.0f);
    server_ = new test_support::ServerProcess(kProgram, {"--model-path", Model()});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(server_->Shutdown(), 0);
    delete server_;
    delete dir_;
  }
  static int port() { return server_->port(); }
  static std::string Model() { return (dir_->path() / "model").string(); }
  static std::string Speech() { return (dir_->path() / "speech").string(); }
  static std::string Silence() { return (dir_->path() / "silence").string(); }

  static test_support::TempDir* dir_;
  static test_support::ServerProcess* server_;
};
test_support::TempDir* SenseVoiceHttpd::dir_ = nullptr;
test_support::ServerProcess* SenseVoiceHttpd::server_ = nullptr;

TEST_F(SenseVoiceHttpd, AnswersWithTheTagsOfEveryPass) {
  // One second of speech in windows of 0.4 s that overlap by 0.1 s: [0, 0.4), [0.3, 0.7),
  // [0.6, 1); the three passes say the same word, which the merge keeps once.
  ordered_json windows;
  windows["text"] = "w24885";
  windows["segments"] = {TaggedSegment(0.0, 0.4), TaggedSegment(0.3, 0.7), TaggedSegment(0.6, 1.0)};
  ordered_json whole;
  whole["text"] = "w24885";
  whole["segments"] = {TaggedSegment(0.0, 1.0)};
  struct Case {
    std::string name;
    std::vector<FormPart> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"one pass over everything", {}, whole.dump()},
      {"one pass per window", VadFields(Speech()), windows.dump()},
      {"no speech, no segment", VadFields(Silence()), R"({"text":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = HttpExchange(port(), Upload(c.fields));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(SenseVoiceHttpd, StreamsTheVotedLanguageAndTheTokenCount) {
  struct Case {
    std::string name;
    std::vector<FormPart> fields;
    json metadata;
  };
  const std::vector<Case> cases = {
      {"windows",
       VadFields(Speech()),
       {{"generated_token_count", 3}, {"language", "en"}, {"finish_reason", "stop"}}},
      {"no speech",
       VadFields(Silence()),
       {{"generated_token_count", 0}, {"language", nullptr}, {"finish_reason", "stop"}}},
      // A requested language is not echoed: the model's own detection is reported.
      {"requested language",
       {{"language", "zh", {}}},
       {{"generated_token_count", 1}, {"language", "en"}, {"finish_reason", "stop"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FormPart> fields = c.fields;
    fields.push_back({"stream", "true", {}});
    fields.push_back({"include_generation_metadata", "1", {}});
    const auto answer = HttpExchange(port(), Upload(fields));
    ASSERT_EQ(answer.status, 200);
    const std::string body = test_support::WithoutKeepAlives(answer.body);
    ASSERT_EQ(body.rfind("data: ", 0), 0u) << body;
    const std::size_t end = body.find("\n\n");
    ASSERT_EQ(body.substr(end), "\n\ndata: [DONE]\n\n");
    const json event = json::parse(body.substr(6, end - 6));
    EXPECT_EQ(event["type"], "transcript.text.done");
    EXPECT_EQ(event["generation_metadata"], c.metadata);
  }
}

TEST_F(SenseVoiceHttpd, AVadDirectoryThatDoesNotLoadFailsTheStreamToo) {
  std::vector<FormPart> fields = VadFields((dir_->path() / "absent").string());
  fields.push_back({"stream", "true", {}});
  const auto answer = HttpExchange(port(), Upload(fields));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(test_support::WithoutKeepAlives(answer.body),
            "data: "
            R"({"type":"error","error":{"type":"server_error","code":"transcription_failed",)"
            R"("message":"Transcription failed."}})"
            "\n\ndata: [DONE]\n\n");
  EXPECT_EQ(test_support::HealthRequestStates(port()), json::object());
}

TEST_F(SenseVoiceHttpd, ReadsTheFormFieldsInOrder) {
  const std::vector<FormPart> vad = VadFields(Speech());
  struct Case {
    std::string name;
    std::vector<FormPart> fields;
    std::string detail;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"use_itn on", {{"use_itn", "on", {}}}, ""},
      {"use_itn TRUE with spaces", {{"use_itn", " TRUE ", {}}}, ""},
      {"use_itn 2", {{"use_itn", "2", {}}}, ""},
      {"use_itn empty", {{"use_itn", "", {}}}, ""},
      {"language fr", {{"language", "fr", {}}}, ""},
      {"language empty", {{"language", "", {}}}, ""},
      // Without a directory the VAD settings are not read at all.
      {"VAD settings without a directory",
       {{"vad_threshold", "abc", {}},
        {"vad_max_chunk_seconds", "0", {}},
        {"vad_speech_pad_ms", "-1", {}}},
       ""},
      {"only the directory", {{"vad_model_directory", Speech(), {}}}, "vad_threshold" + kRequired},
      {"several missing: the first in order",
       Without(Without(vad, "vad_min_silence_ms"), "vad_chunk_overlap_seconds"),
       "vad_min_silence_ms" + kRequired},
      {"an empty window counts as missing", With(vad, "vad_max_chunk_seconds", ""),
       "vad_max_chunk_seconds" + kRequired},
      {"a bad value before a missing one",
       With(Without(vad, "vad_speech_pad_ms"), "vad_threshold", "abc"),
       "vad_threshold must be a finite number"},
      {"a missing value before a bad one",
       With(Without(vad, "vad_threshold"), "vad_min_speech_ms", "1.5"),
       "vad_threshold" + kRequired},
      {"window abc", With(vad, "vad_max_chunk_seconds", "abc"),
       "vad_max_chunk_seconds must be a finite number"},
      {"window beyond single precision", With(vad, "vad_max_chunk_seconds", "1e39"),
       "vad_max_chunk_seconds must be a finite number"},
      {"overlap nan", With(vad, "vad_chunk_overlap_seconds", "nan"),
       "vad_chunk_overlap_seconds must be a finite number"},
      {"silence 1.5 ms", With(vad, "vad_min_silence_ms", "1.5"),
       "vad_min_silence_ms must be an integer"},
      {"threshold 1.5", With(vad, "vad_threshold", "1.5"), kNonnegative},
      {"threshold -0.1", With(vad, "vad_threshold", "-0.1"), kNonnegative},
      {"min speech -1", With(vad, "vad_min_speech_ms", "-1"), kNonnegative},
      {"min silence -1", With(vad, "vad_min_silence_ms", "-1"), kNonnegative},
      {"pad -1", With(vad, "vad_speech_pad_ms", "-1"), kNonnegative},
      // The settings are tested before the window.
      {"pad -1 and window 0",
       With(With(vad, "vad_speech_pad_ms", "-1"), "vad_max_chunk_seconds", "0"), kNonnegative},
      {"window 0", With(vad, "vad_max_chunk_seconds", "0"), kChunkMessage},
      {"window of 0.8 samples", With(vad, "vad_max_chunk_seconds", "0.00005"), kChunkMessage},
      {"overlap -0.5", With(vad, "vad_chunk_overlap_seconds", "-0.5"), kChunkMessage},
      // A window shorter than one VAD block would multiply the passes.
      {"window 1e-9", With(vad, "vad_max_chunk_seconds", "1e-9"), kChunkMessage},
      {"window of 2 samples",
       With(With(vad, "vad_max_chunk_seconds", "0.000125"), "vad_chunk_overlap_seconds", "0"),
       kBlockMessage},
      {"window just below a block", With(vad, "vad_max_chunk_seconds", "0.2559"), kBlockMessage},
      {"window of one block", With(vad, "vad_max_chunk_seconds", "0.256"), ""},
      {"overlap as long as the window",
       With(With(vad, "vad_max_chunk_seconds", "5"), "vad_chunk_overlap_seconds", "5"),
       kOverlapMessage},
      {"threshold 0 and 1 are settings", With(vad, "vad_threshold", "1"), ""},
      {"a window of 3e38 s is one window", With(vad, "vad_max_chunk_seconds", "3e38"), ""},
      {"the longest silence and padding",
       With(With(vad, "vad_min_silence_ms", "2147483647"), "vad_speech_pad_ms", "2147483647"), ""},
      // 1.0005 s is 16,008 samples, but 16,007 in single precision: only the double reading
      // leaves the window longer than the overlap of 16,007 samples.
      {"the window keeps double precision",
       With(With(vad, "vad_max_chunk_seconds", "1.0005"), "vad_chunk_overlap_seconds", "1.00044"),
       ""},
  };
  // Each of the six settings missing alone.
  for (const char* name :
       {"vad_threshold", "vad_min_speech_ms", "vad_min_silence_ms", "vad_speech_pad_ms",
        "vad_max_chunk_seconds", "vad_chunk_overlap_seconds"}) {
    cases.push_back({std::string("no ") + name, Without(vad, name), name + kRequired});
  }
  // An empty directory is refused before the six settings are read, and with all of them.
  cases.push_back({"empty directory alone",
                   {{"vad_model_directory", "", {}}},
                   "vad_model_directory must name a directory"});
  cases.push_back({"empty directory with the six", With(vad, "vad_model_directory", ""),
                   "vad_model_directory must name a directory"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = HttpExchange(port(), Upload(c.fields));
    if (c.detail.empty()) {
      ASSERT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(json::parse(answer.body)["text"], "w24885");
    } else {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, Detail(c.detail));
    }
  }
}

// Without VAD settings an upload is one pass, so its length is bounded; with them it is not.
TEST_F(SenseVoiceHttpd, RefusesAnOverlongSinglePassBeforeTheJob) {
  const std::string message =
      "audio longer than 300 seconds needs vad_model_directory with the VAD settings "
      "vad_threshold, vad_min_speech_ms, vad_min_silence_ms, vad_speech_pad_ms, "
      "vad_max_chunk_seconds and vad_chunk_overlap_seconds";
  ASSERT_EQ(sensevoice::kMaxSinglePassSeconds, 300);
  std::vector<float> samples(300 * 16000 + 1, 0.0f);
  const auto refused = HttpExchange(port(), Upload(samples, {}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, Detail(message));
  // The same upload with a VAD that finds no speech is transcribed, as nothing.
  const auto windowed = HttpExchange(port(), Upload(samples, VadFields(Silence())));
  EXPECT_EQ(windowed.status, 200) << windowed.body;
  EXPECT_EQ(windowed.body, R"({"text":""})");
  EXPECT_EQ(test_support::HealthRequestStates(port()), json::object());
}

TEST_F(SenseVoiceHttpd, NamesItselfAndHasNoRealtimeRoute) {
  const auto models = HttpExchange(port(), test_support::HttpRequest("GET", "/v1/models"));
  ASSERT_EQ(models.status, 200);
  const std::string id = json::parse(models.body)["data"][0]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("^tavu-sensevoice-[0-9a-f]{12}$"))) << id;
  test_support::WebsocketClient client(port());
  EXPECT_EQ(client.Upgrade("/v1/realtime"), 404);
}

// A server of its own, so that the cache starts empty. A directory whose files are gone can only
// be served from the cache; one that is intact but fails is loaded anew.
TEST(SenseVoiceHttpdVadCache, KeepsTheLastDirectoryItLoaded) {
  test_support::TempDir dir;
  const std::filesystem::path model = dir.path() / "model";
  test_support::WriteSenseVoiceDir(model, test_support::ConstantTokenSenseVoice(24885));
  const std::filesystem::path a = dir.path() / "a";
  const std::filesystem::path b = dir.path() / "b";
  const std::filesystem::path huge = dir.path() / "huge";
  test_support::WriteConstantSileroVadDir(a, 20.0f);
  test_support::WriteConstantSileroVadDir(b, 20.0f);
  // A Silero configuration beside 65 MiB of weights: refused before anything is read (the file
  // is sparse, it takes no disk).
  test_support::WriteConstantSileroVadDir(huge, 20.0f);
  std::filesystem::resize_file(huge / "model.safetensors", std::uintmax_t{65} << 20);
  // A named pipe as config.json: refused at once. A server that waited on it would be released
  // only after every request below had timed out.
  const std::filesystem::path pipe = dir.path() / "pipe";
  test_support::WriteConstantSileroVadDir(pipe, 20.0f);
  std::filesystem::remove(pipe / "config.json");
  const test_support::ReleasedFifo pipe_config(pipe / "config.json", std::chrono::seconds(60));
  test_support::ServerProcess server(kProgram, {"--model-path", model.string()});

  // 200 and three windows, 200 and one pass without VAD, or 500.
  enum Outcome { kWindows, kWhole, kFailure };
  auto request = [&](const std::optional<std::filesystem::path>& vad_dir) {
    const auto answer = HttpExchange(
        server.port(), Upload(vad_dir ? VadFields(vad_dir->string()) : std::vector<FormPart>{}));
    if (answer.status == 500 && answer.body == kFailed) return kFailure;
    EXPECT_EQ(answer.status, 200) << answer.body;
    const json body = json::parse(answer.body);
    EXPECT_EQ(body["text"], "w24885");
    return body["segments"].size() == 3 ? kWindows : kWhole;
  };

  EXPECT_EQ(request(a), kWindows);
  std::filesystem::remove_all(a);
  EXPECT_EQ(request(a), kWindows) << "the second request must reuse A";
  EXPECT_EQ(request(b), kWindows);
  EXPECT_EQ(request(a), kFailure) << "B replaced A";
  // The failure emptied the cache: B is loaded again, then kept through a request without VAD.
  EXPECT_EQ(request(b), kWindows);
  std::filesystem::remove_all(b);
  EXPECT_EQ(request(std::nullopt), kWhole);
  EXPECT_EQ(request(b), kWindows) << "a request without a directory keeps the cache";

  // Failed loads leave nothing cached: the directory named before them is loaded anew, and B is
  // gone.
  for (const auto& bad : {model, huge, pipe}) {
    SCOPED_TRACE(bad.string());
    test_support::WriteConstantSileroVadDir(b, 20.0f);
    EXPECT_EQ(request(b), kWindows);
    EXPECT_EQ(request(bad), kFailure);
    std::filesystem::remove_all(b);
    EXPECT_EQ(request(b), kFailure);
  }
  test_support::WriteConstantSileroVadDir(b, 20.0f);
  EXPECT_EQ(request(b), kWindows);
  EXPECT_EQ(test_support::HealthRequestStates(server.port()), json::object());
  EXPECT_EQ(server.Shutdown(), 0);
}

// On a random SenseVoice the answer depends on the queries: the server's answers equal the
// transcriber's own with the language and normalisation that the fields name.
TEST(SenseVoiceHttpdQueries, LanguageAndNormalisationReachTheModel) {
  test_support::TempDir dir;
  test_support::SenseVoiceFixture fixture;
  test_support::WriteSenseVoiceDir(dir.path(), fixture);
  const sensevoice::SenseVoiceTranscriber transcriber(dir.path());
  const std::vector<float> samples = test_support::Tone(1.0, 300.0);
  const std::atomic<bool> never{false};
  auto expected = [&](std::optional<std::string> language, bool use_itn) {
    sensevoice::SenseVoiceOptions options;
    options.language = std::move(language);
    options.use_itn = use_itn;
    const auto result = transcriber.Transcribe(samples, options, never);
    ordered_json body;
    body["text"] = result.text;
    body["segments"] = qwen3_asr::SpeakerSegmentsJson(result.segments);
    return body.dump();
  };
  const std::string automatic = expected(std::nullopt, false);
  const std::string english = expected("en", false);
  const std::string normalised = expected(std::nullopt, true);
  // Otherwise the cases below could not tell the settings apart.
  ASSERT_NE(automatic, english);
  ASSERT_NE(automatic, normalised);

  test_support::ServerProcess server(kProgram, {"--model-path", dir.path().string()});
  struct Case {
    std::vector<FormPart> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{}, automatic},
      {{{"language", " EN ", {}}}, english},
      {{{"language", "\nen\t", {}}}, english},
      {{{"language", "fr", {}}}, automatic},
      {{{"language", "auto", {}}}, automatic},
      {{{"use_itn", "on", {}}}, normalised},
      {{{"use_itn", " TRUE ", {}}}, normalised},
      {{{"use_itn", "1", {}}}, normalised},
      {{{"use_itn", "off", {}}}, automatic},
      {{{"use_itn", "2", {}}}, automatic},
      {{{"use_itn", "", {}}}, automatic},
      {{{"language", "en", {}}, {"use_itn", "yes", {}}}, expected("en", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.fields.empty() ? "" : c.fields[0].value).dump());
    const auto answer = HttpExchange(server.port(), Upload(samples, c.fields));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(server.Shutdown(), 0);
}

TEST(SenseVoiceHttpdCommandLine, RefusesOtherKindsAndReportsAFailedLoad) {
  test_support::TempDir dir;
  test_support::WriteSenseVoiceDir(dir.path(), test_support::SenseVoiceFixture{});
  {
    test_support::ChildProcess child(
        kProgram, {"--model-path", dir.path().string(), "--model-kind", "cohere_stt"});
    ASSERT_EQ(child.Wait(10s), 2);
    EXPECT_EQ(child.RestOfStderr(), kProgram + ": only --model-kind sensevoice is served\n");
    EXPECT_EQ(child.RestOfStdout(), "");
  }
  std::filesystem::remove(dir.path() / "tokens.model");
  test_support::ChildProcess child(kProgram, {"--model-path", dir.path().string(), "--supervised"});
  ASSERT_EQ(child.Wait(20s), 1);
  EXPECT_EQ(child.RestOfStdout(),
            json({{"event", "failed"},
                  {"reason",
                   "model load failed: no SentencePiece .model file in " + dir.path().string()}})
                    .dump() +
                "\n");
}

}  // namespace
