// The one-kind entry of a single-family server, seen from outside: its kind, its refusals, its
// model name, its routes and a failing load.
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/service/fake_server_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/websocket_client.h"

namespace service_test {
namespace {

using namespace std::chrono_literals;
using test_support::HttpExchange;
using test_support::HttpRequest;

// The path of the one-kind server program, from the ONE_KIND_SERVER macro.
const std::string kOneKindServer = ONE_KIND_SERVER;

// Puts "--model-path" first, so the caller's arguments come after it.
std::unique_ptr<test_support::ServerProcess> StartOneKind(const FakeModelDir& model,
                                                          std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--model-path", model.path()});
  return std::make_unique<test_support::ServerProcess>(kOneKindServer, arguments);
}

// The name is "tavu-fake_single-" plus 12 lowercase hex digits, reported both by /v1/models and by
// the ready event's "model_name".
TEST(OneKindServe, StartsWithOrWithoutItsOwnKindUnderAGeneratedName) {
  const FakeModelDir model;
  std::vector<std::string> names;
  for (const auto& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--model-kind", "fake_single"}}) {
    SCOPED_TRACE(arguments.empty() ? "without --model-kind" : "with its own kind");
    auto server = StartOneKind(model, arguments);
    const auto models = HttpExchange(server->port(), HttpRequest("GET", "/v1/models"));
    ASSERT_EQ(models.status, 200);
    const std::string id = nlohmann::json::parse(models.body)["data"][0]["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("^tavu-fake_single-[0-9a-f]{12}$"))) << id;
    EXPECT_EQ(server->ready()["model_name"], id);
    names.push_back(id);

    // The fake model answers with the "text" form field as its transcription.
    const auto answer = HttpExchange(server->port(), Upload({{"text", "one kind", std::nullopt}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"text":"one kind"})");
    EXPECT_EQ(server->Shutdown(), 0);
  }
  // Two starts on the same directory get different names, so the suffix is not derived from the
  // path alone.
  EXPECT_NE(names[0], names[1]);
}

// Argument order varies between cases to show the checks do not depend on position. Each case must
// exit with status 2 and print exactly its message. "--job-delay-ms" belongs to the other fake
// server's kind and is unknown here.
TEST(OneKindServe, RefusesOtherKindsAndFamilyOptionsWithStatusTwo) {
  const FakeModelDir model;
  const std::string d = model.path();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {"another kind",
       {"--model-kind", "fake_asr", "--model-path", d},
       "only --model-kind fake_single is served"},
      {"an empty kind",
       {"--model-path", d, "--model-kind", ""},
       "only --model-kind fake_single is served"},
      {"a family option",
       {"--model-path", d, "--chunk-duration", "5"},
       "unknown argument --chunk-duration"},
      {"an option of another server's kind",
       {"--job-delay-ms", "5", "--model-path", d},
       "unknown argument --job-delay-ms"},
      {"no model path", {"--model-kind", "fake_single"}, "--model-path is required"},
      {"a value missing", {"--model-path", d, "--model-name"}, "--model-name needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectArgumentError(kOneKindServer, c.arguments, c.message);
  }
}

// Here "transcribes" comes from fake_model.json rather than from the kind, and routes still follow
// the loaded model: no upload route and no realtime upgrade.
TEST(OneKindServe, ServesNoTranscriptionRouteForAModelThatDoesNotTranscribe) {
  const FakeModelDir model(nlohmann::json{{"transcribes", false}});
  auto server = StartOneKind(model, {"--model-name", "silent"});
  EXPECT_EQ(HttpExchange(server->port(), HttpRequest("GET", "/health")).status, 200);
  const auto models = HttpExchange(server->port(), HttpRequest("GET", "/v1/models"));
  EXPECT_EQ(nlohmann::json::parse(models.body)["data"][0]["id"], "silent");
  const auto upload = HttpExchange(server->port(), Upload({}));
  EXPECT_EQ(upload.status, 404);
  EXPECT_EQ(upload.body, R"({"detail":"Not Found"})");
  test_support::WebsocketClient client(server->port());
  EXPECT_EQ(client.Upgrade("/v1/realtime"), 404);
  EXPECT_EQ(server->Shutdown(), 0);
}

// A load error exits with status 1, distinct from the 2 of argument errors, and its message is
// prefixed with "model load failed: ". Supervised, it becomes one JSON "failed" event on stdout
// with stderr empty; run by hand, it is a plain line on stderr with stdout empty.
TEST(OneKindServe, AFailingLoadEndsWithStatusOne) {
  const FakeModelDir model(nlohmann::json{{"load_error", "weights are missing"}});
  for (bool supervised : {false, true}) {
    SCOPED_TRACE(supervised ? "supervised" : "by hand");
    std::vector<std::string> arguments = {"--model-path", model.path()};
    if (supervised) arguments.push_back("--supervised");
    test_support::ChildProcess child(kOneKindServer, arguments);
    ASSERT_EQ(child.Wait(10s), 1);
    if (supervised) {
      EXPECT_EQ(child.RestOfStdout(),
                R"({"event":"failed","reason":"model load failed: weights are missing"})"
                "\n");
      EXPECT_EQ(child.RestOfStderr(), "");
    } else {
      EXPECT_EQ(child.RestOfStdout(), "");
      EXPECT_EQ(child.RestOfStderr(), "model load failed: weights are missing\n");
    }
  }
}

}  // namespace
}  // namespace service_test
