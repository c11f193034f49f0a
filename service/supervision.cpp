#include "service/supervision.h"

#include <cstdio>
#include <iostream>
#include <thread>

namespace asr_service {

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
  std::thread([stop = std::move(stop), signals] {
    int number = 0;
    while (sigwait(&signals, &number) != 0) {
    }
    stop->Set("signal");
  }).detach();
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
