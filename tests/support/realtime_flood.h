#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/websocket_client.h"

namespace test_support {

// A realtime client that sends one event over and over on a thread of its own, as fast as the
// server reads, and never reads what the server sends back.
class RealtimeFlood {
 public:
  // Opens "/v1/realtime" on 127.0.0.1:port (std::runtime_error unless the upgrade gives 101)
  // and starts sending `event`.
  RealtimeFlood(int port, std::string event);
  ~RealtimeFlood();
  RealtimeFlood(const RealtimeFlood&) = delete;
  RealtimeFlood& operator=(const RealtimeFlood&) = delete;

  // Events sent whole so far.
  long sent() const { return sent_.load(); }
  // Stops sending, also in the middle of a blocked send, and resets the connection, as a client
  // that vanishes does; with `reset` false the socket is closed as an exiting process closes it
  // (its end of stream then waits behind the bytes the server has not read).
  void Vanish(bool reset = true);

 private:
  WebsocketClient client_;
  const std::string event_;
  std::atomic<long> sent_{0};
  std::thread thread_;
};

// What the realtime server `server` (on `port`) gains in resident memory while two RealtimeFloods
// of `event` go on: measured from 2 s after they start (their backlogs and the socket buffers
// between have filled by then) to 6 s later. `meanwhile` runs after that, while they still go on;
// then they vanish.
std::int64_t ResidentGrowthUnderFlood(ChildProcess& server, int port, const std::string& event,
                                      const std::function<void()>& meanwhile);

// Polls "/health" until the server has had no request running or queued for half a second (a
// flush's pause between two windows is no idle server); false after `timeout`.
bool AwaitIdle(int port, std::chrono::milliseconds timeout);

// Opens `count` realtime sessions at once on `port` and closes them; how many were accepted (101).
int OpenRealtimeSessions(int port, int count);

}  // namespace test_support
