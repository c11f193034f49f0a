#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace test_support {

// A server program started in supervised mode on a port the system picks, after its "ready"
// event. Standard input is a pipe, as a supervising parent gives it.
class ServerProcess {
 public:
  // Adds "--supervised" and "--port" "0" to `arguments`; throws std::runtime_error with what the
  // server wrote when no "ready" event comes within `timeout`.
  ServerProcess(const std::string& program, std::vector<std::string> arguments,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  int port() const { return port_; }
  const nlohmann::json& ready() const { return ready_; }
  // The "ready" line as the server wrote it.
  const std::string& ready_line() const { return ready_line_; }
  ChildProcess& process() { return *process_; }
  // Writes {"command":"shutdown"} and waits for the exit; returns the status (-1 on timeout).
  int Shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<ChildProcess> process_;
  nlohmann::json ready_;
  std::string ready_line_;
  int port_ = 0;
};

// The "request_states" object of the server's "/health", or null when it does not answer 200.
nlohmann::json HealthRequestStates(int port);

// Polls "/health" every 10 ms until its request states equal `expected`; false after `timeout`.
bool AwaitRequestStates(int port, const nlohmann::json& expected,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sends `request` to `server` from `clients` connections that each close as soon as it is sent,
// as clients that vanish do; then, after `settle` for work already under way to end, the processor
// time the server uses in one second.
double BusySecondsAfterVanishingClients(ServerProcess& server, const std::string& request,
                                        int clients,
                                        std::chrono::milliseconds settle =
                                            std::chrono::milliseconds(500));

}  // namespace test_support
