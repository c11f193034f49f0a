#include "tests/support/realtime_flood.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace test_support {

RealtimeFlood::RealtimeFlood(int port, std::string event)
    : client_(port), event_(std::move(event)) {
  if (client_.Upgrade("/v1/realtime") != 101) {
    throw std::runtime_error("the realtime upgrade was refused");
  }
  thread_ = std::thread([this] {
    while (client_.SendText(event_)) ++sent_;
  });
}

RealtimeFlood::~RealtimeFlood() { Vanish(); }

void RealtimeFlood::Vanish() {
  if (!thread_.joinable()) return;
  client_.socket().Interrupt();
  thread_.join();
  client_.socket().Close(/*reset=*/true);
}

std::int64_t ResidentGrowthUnderFlood(ChildProcess& server, int port, const std::string& event,
                                      const std::function<void()>& meanwhile) {
  RealtimeFlood first(port, event);
  RealtimeFlood second(port, event);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::int64_t filled = server.ResidentBytes();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const std::int64_t growth = server.ResidentBytes() - filled;
  meanwhile();
  first.Vanish();
  second.Vanish();
  return growth;
}

int OpenRealtimeSessions(int port, int count) {
  std::vector<std::unique_ptr<WebsocketClient>> sessions;
  int accepted = 0;
  for (int i = 0; i < count; ++i) {
    sessions.push_back(std::make_unique<WebsocketClient>(port));
    if (sessions.back()->Upgrade("/v1/realtime") == 101) ++accepted;
  }
  return accepted;
}

}  // namespace test_support
