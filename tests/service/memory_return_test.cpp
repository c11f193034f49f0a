// A server gives back what large requests freed once it is idle again. Uploads of five minutes (a
// 9.6 MB body, 19.2 MB of samples), each read on a request thread of its own, and realtime
// sessions that each send 6.2 million samples in one message (16.6 MB of JSON, 25 MB as float32)
// and leave, one after another, leave the idle server about as small as before them; it used to
// keep their buffers and grow with each.
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/memory_return.h"
#include "tests/service/fake_server_harness.h"
#include "tests/support/realtime_audio.h"
#include "tests/support/websocket_client.h"

namespace {

using namespace std::chrono_literals;

// Above the idle server's size that the requests may leave: the free top of the allocator's second
// arena (at most one heap, 64 MiB) and the stacks of the request threads that served them. Each
// request below holds 30 MB or more, which the server used to keep after each one.
constexpr std::int64_t kAllowedGrowth = std::int64_t{96} << 20;
constexpr int kRequests = 8;

// Waits up to `timeout` for the resident size to fall to `bound`; the last size read.
std::int64_t SettledResident(test_support::ChildProcess& process, std::int64_t bound,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::int64_t resident = process.ResidentBytes();
  while (resident > bound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    resident = process.ResidentBytes();
  }
  return resident;
}

TEST(MemoryReturn, LargeRequestsOneAfterAnotherLeaveTheIdleServerAsSmall) {
  const std::string upload = test_support::MultipartRequest(
      "/v1/audio/transcriptions",
      {{"file", test_support::WavBytes(test_support::Tone(300.0)), "a.wav"}});
  const std::string append =
      nlohmann::json(
          {{"type", "audio"}, {"audio", test_support::Pcm16Base64(test_support::Tone(390.0))}})
          .dump();
  const struct {
    const char* name;
    std::function<void(int port)> request;
  } cases[] = {
      {"uploads",
       [&](int port) { EXPECT_EQ(test_support::HttpExchange(port, upload, 60s).status, 200); }},
      {"realtime sessions",
       [&](int port) {
         test_support::WebsocketClient session(port);
         ASSERT_EQ(session.Upgrade("/v1/realtime"), 101);
         ASSERT_TRUE(session.SendText(append));
         ASSERT_TRUE(session.ReadFrame(30s).has_value());  // the samples were decoded
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_test::FakeModelDir model;
    auto server = service_test::StartFake(model);
    const std::int64_t idle = server->process().ResidentBytes();
    for (int i = 0; i < kRequests; ++i) {
      c.request(server->port());
      ASSERT_TRUE(service_test::AwaitStates(server->port(), nlohmann::json::object(), 30s));
    }
    EXPECT_LE(SettledResident(server->process(), idle + kAllowedGrowth, 10s),
              idle + kAllowedGrowth);
    EXPECT_EQ(server->Shutdown(), 0);
  }
}

// An allocator setting the operator made through the environment stands: the server leaves out
// each one that glibc's variable or an entry of GLIBC_TUNABLES names, and makes the rest.
TEST(MemoryReturn, LeavesTheAllocatorSettingsTheEnvironmentNames) {
  constexpr int kArenas = M_ARENA_MAX;
  constexpr int kMap = M_MMAP_THRESHOLD;
  constexpr int kTrim = M_TRIM_THRESHOLD;
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<int> made;
  } cases[] = {
      {"nothing set", {}, {kArenas, kMap, kTrim}},
      {"the arena variable", {{"MALLOC_ARENA_MAX", "8"}}, {kMap, kTrim}},
      {"every variable, even empty",
       {{"MALLOC_ARENA_MAX", ""}, {"MALLOC_MMAP_THRESHOLD_", "1"}, {"MALLOC_TRIM_THRESHOLD_", "1"}},
       {}},
      {"tunables",
       {{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1:glibc.malloc.mmap_threshold=131072"}},
       {kArenas}},
      {"a tunable among others",
       {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=1:glibc.rtld.x=2"}},
       {kMap, kTrim}},
      {"other tunables and names that only begin alike",
       {{"GLIBC_TUNABLES", "glibc.malloc.arena_max_x=1:glibc.malloc.tcache_count=0:"
                           "xglibc.malloc.trim_threshold=1:glibc.malloc.mmap_threshold"}},
       {kArenas, kMap, kTrim}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = asr_service::AllocatorSettings([&](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    std::vector<int> made;
    for (const auto& setting : settings) made.push_back(setting.option);
    EXPECT_EQ(made, c.made);
  }
}

}  // namespace
