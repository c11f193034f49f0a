// A server of the sortformer kind seen from outside: its routes, its load failures, and a model
// that fails in every feed.
#include <gtest/gtest.h>

#include <regex>

#include "tests/models/sortformer/diarization_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/wav_writer.h"

namespace diarization_test {
namespace {

using namespace std::chrono_literals;
using test_support::HttpExchange;
using test_support::HttpRequest;

TEST(DiarizationServer, ServesTheStreamBesidesHealthAndModelsOnly) {
  const ModelDir model;
  auto server = Start(model);
  const int port = server->port();
  const std::string name = server->ready()["model_name"].get<std::string>();
  EXPECT_TRUE(std::regex_match(name, std::regex("tavu-sortformer-[0-9a-f]{12}"))) << name;

  const auto models = HttpExchange(port, HttpRequest("GET", "/v1/models"));
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(models.body, R"({"object":"list","data":[{"id":")" + name + R"(","object":"model"}]})");

  auto stream = Open(port);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(AwaitStates(port, {{"running", 0}, {"streams", 1}}));
  const auto health = HttpExchange(port, HttpRequest("GET", "/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body,
            R"({"status":"healthy","running":true,"request_states":{"running":0,"streams":1}})");

  // No transcription and no realtime route: CivetWeb's own answer for an unknown path.
  const auto upload =
      HttpExchange(port, test_support::MultipartRequest(
                             "/v1/audio/transcriptions",
                             {{"file", test_support::WavBytes(test_support::Tone(0.5)), "a.wav"}}));
  EXPECT_EQ(upload.status, 404);
  test_support::WebsocketClient realtime(port);
  EXPECT_NE(realtime.Upgrade("/v1/realtime"), 101);

  // The open stream still works and the server stops on request.
  EXPECT_EQ(FeedJson(*stream, Noise(2, 1))["frames"], 1);
  EXPECT_EQ(server->Shutdown(), 0);
  EXPECT_EQ(server->process().RestOfStdout(), "{\"event\":\"stopped\"}\n");
  EXPECT_EQ(server->process().RestOfStderr(), "");
}

TEST(DiarizationServer, UnusableModelDirectoriesFailToLoad) {
  struct Case {
    const char* name;
    nlohmann::json modules;  // the "modules_config" section
    std::string reason;
  };
  const Case cases[] = {
      {"without use_aosc",
       {{"use_aosc", false}},
       "model load failed: only Sortformer checkpoints with use_aosc are supported"},
      // 4 speakers * (1500 positions + 5 silence frames) candidates reach past 6000.
      {"max_index too small",
       {{"max_index", 6000}},
       "model load failed: Sortformer max_index 6000 is below num_speakers * (cache frames + "
       "spkcache_sil_frames_per_spk) = 6020"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fixture = test_support::DefaultCacheSortformer();
    fixture.modules = c.modules;
    const ModelDir model(fixture, test_support::SortformerTensors(fixture));
    test_support::ChildProcess server(kServer, {"--model-path", model.path(), "--supervised"});
    const auto line = server.ReadStdoutLine(30s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(nlohmann::json::parse(*line),
              nlohmann::json({{"event", "failed"}, {"reason", c.reason}}));
    EXPECT_EQ(server.Wait(10s), 1);
  }
}

// A speaker head whose hidden layer does not fit: every feed fails inside the model. The
// failure is logged with the exception's type, the stream closes without a message, and the
// server goes on serving.
TEST(DiarizationServer, FailingFeedsAreLoggedAndTheServerGoesOn) {
  const auto fixture = test_support::DefaultCacheSortformer();
  auto tensors = test_support::SortformerTensors(fixture);
  tensors.insert_or_assign("sortformer_modules.first_hidden_to_hidden.weight",
                           test_support::RandomArray({fixture.d_model, fixture.d_model + 1}, 3));
  const ModelDir model(fixture, tensors);
  auto server = Start(model);
  const int port = server->port();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto stream = Open(port);
    ASSERT_NE(stream, nullptr);
    stream->SendFrame(kBinary, Bytes(Noise(SamplesFor(3), 2)));
    const auto frame = stream->ReadFrame();
    // Nothing but the end of the stream (or a close frame) comes back.
    EXPECT_TRUE(!frame.has_value() || frame->opcode == kClose);
    EXPECT_EQ(server->process().ReadStderrLine(5s).value_or("(none)"),
              "diarization stream failed: St16invalid_argument");
    EXPECT_TRUE(AwaitStates(port, {{"running", 0}, {"streams", 0}}));
  }
  EXPECT_EQ(server->Shutdown(), 0);
  EXPECT_EQ(server->process().RestOfStderr(), "");
}

}  // namespace
}  // namespace diarization_test
