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

}  // namespace test_support
