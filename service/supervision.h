#pragma once

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace asr_service {

// The stop request of a server process. Shared by the threads that may set it, so it lives as
// long as the last of them.
class StopSignal {
 public:
  // Stores the first non-empty reason ("signal", "closed" or "shutdown") and wakes the waiters.
  void Set(const std::string& reason);
  // Blocks until a reason is stored and returns it.
  std::string Wait();
  // The stored reason; empty while no stop was requested.
  std::string Reason();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string reason_;
};

// Writes one supervised-mode event as a compact JSON line on standard output and flushes it.
// Invalid UTF-8 in its texts is replaced by U+FFFD, so every line stays valid JSON.
void Emit(const nlohmann::ordered_json& event);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(const std::string& text);

// Starts the detached thread that waits for `signals` (blocked in the calling thread, so in
// every thread started after it) and requests a stop with reason "signal" on the first. Threads
// that existed before the signals were blocked forward them to it.
void StartSignalThread(std::shared_ptr<StopSignal> stop, const sigset_t& signals);

// Starts the detached thread that reads commands from standard input: {"command":"shutdown"}
// requests a stop with reason "shutdown", the end of input one with reason "closed".
void StartInputThread(std::shared_ptr<StopSignal> stop);

}  // namespace asr_service
