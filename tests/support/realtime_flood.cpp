/*
 * Test helpers that press a realtime server with clients that send without reading, measure the
 * server's memory meanwhile, wait for it to go idle and count accepted sessions. RealtimeFlood
 * owns a WebSocket client and a sender thread. Vanish interrupts the socket so a blocked send
 * returns, joins the thread, then closes the socket, and the destructor calls it so the thread is
 * never left running.
 */
#include "tests/support/realtime_flood.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/server_process.h"

namespace test_support {

RealtimeFlood::RealtimeFlood(int port, std::string event)
    : client_(port), event_(std::move(event)) {
  // This throws before the thread exists, so a refused upgrade leaves no sender behind.
  if (client_.Upgrade("/v1/realtime") != 101) {
    throw std::runtime_error("the realtime upgrade was refused");
  }
  // The loop ends only when SendText returns false; sent_ is atomic because sent() reads it from
  // another thread.
  thread_ = std::thread([this] {
    while (client_.SendText(event_)) ++sent_;
  });
}

RealtimeFlood::~RealtimeFlood() { Vanish(); }

void RealtimeFlood::Vanish(bool reset) {
  // After the first call the thread is no longer joinable, so calling Vanish again, or the
  // destructor after an explicit Vanish, does nothing.
  if (!thread_.joinable()) return;
  // The sender may be blocked in a send that the server never drains; without the interrupt, join
  // could wait forever.
  client_.socket().Interrupt();
  thread_.join();
  // The socket is closed only after the join, so it is never closed under a running send.
  client_.socket().Close(reset);
}

std::int64_t ResidentGrowthUnderFlood(ChildProcess& server, int port, const std::string& event,
                                      const std::function<void()>& meanwhile) {
  RealtimeFlood first(port, event);
  RealtimeFlood second(port, event);
  // The first 2 seconds let backlogs and socket buffers fill; growth is the change over the next 6
  // seconds and can be negative.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::int64_t filled = server.ResidentBytes();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const std::int64_t growth = server.ResidentBytes() - filled;
  meanwhile();
  first.Vanish();
  second.Vanish();
  return growth;
}

bool AwaitIdle(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto idle_since = std::chrono::steady_clock::now();
  bool idle = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Transcription servers list the states they have requests in; the voice-activity and
    // diarization kinds give each of theirs, 0 when idle.
    const nlohmann::json states = HealthRequestStates(port);
    bool now_idle = states.is_object();
    // A reply that is not an object never counts as idle; an empty object does.
    for (const auto& [name, count] : states.items()) now_idle = now_idle && count == 0;
    // idle_since restarts only on a change from busy to idle, so any busy poll restarts the 500 ms
    // wait.
    if (now_idle && !idle) idle_since = std::chrono::steady_clock::now();
    idle = now_idle;
    if (idle && std::chrono::steady_clock::now() - idle_since >= std::chrono::milliseconds(500)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int OpenRealtimeSessions(int port, int count) {
  // The clients are kept until the function returns, so all sessions are open at the same time;
  // they close as the vector is destroyed.
  std::vector<std::unique_ptr<WebsocketClient>> sessions;
  int accepted = 0;
  for (int i = 0; i < count; ++i) {
    sessions.push_back(std::make_unique<WebsocketClient>(port));
    if (sessions.back()->Upgrade("/v1/realtime") == 101) ++accepted;
  }
  return accepted;
}

}  // namespace test_support
