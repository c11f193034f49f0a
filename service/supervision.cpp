#include "service/supervision.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

namespace asr_service {
namespace {

// The thread that waits for the stop signals. It never ends, so the id stays valid.
pthread_t signal_thread_id;

// Threads that libraries start before the server blocks the signals (a BLAS thread pool, for
// one) would otherwise take a signal with its default action and end the process. They pass it
// on to the signal thread, where it stays pending until sigwait takes it.
extern "C" void ForwardSignal(int number) { pthread_kill(signal_thread_id, number); }

}  // namespace

void StopSignal::Set(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reason_.empty()) reason_ = reason;
  changed_.notify_all();
}

std::string StopSignal::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !reason_.empty(); });
  return reason_;
}

std::string StopSignal::Reason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reason_;
}

void Emit(const nlohmann::ordered_json& event) {
  static std::mutex emit_mutex;
  const std::string line =
      event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(emit_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string ValidUtf8(const std::string& text) {
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

void StartSignalThread(std::shared_ptr<StopSignal> stop, const sigset_t& signals) {
  std::thread waiter([stop = std::move(stop), signals] {
    // The first signal requests the stop; later ones are taken and change nothing.
    while (true) {
      int number = 0;
      if (sigwait(&signals, &number) == 0) stop->Set("signal");
    }
  });
  signal_thread_id = waiter.native_handle();
  waiter.detach();
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = ForwardSignal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&signals, number) == 1) sigaction(number, &action, nullptr);
  }
}

void StartInputThread(std::shared_ptr<StopSignal> stop) {
  std::thread([stop = std::move(stop)] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::string command;
      try {
        command = nlohmann::json::parse(line).value("command", std::string());
      } catch (const nlohmann::json::exception&) {
        continue;  // not JSON, not an object, or a "command" that is not a string
      }
      if (command == "shutdown") {
        stop->Set("shutdown");
        return;
      }
    }
    stop->Set("closed");
  }).detach();
}

}  // namespace asr_service
