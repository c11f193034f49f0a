/*
 * Starts a server program as a child process and reads its first stdout line as the JSON ready
 * event. It keeps the child so tests can stop it with a shutdown command on stdin. The free
 * functions poll /health for request states and measure the server's processor time after clients
 * that disconnect at once.
 */
#include "tests/support/server_process.h"

#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

namespace test_support {

ServerProcess::ServerProcess(const std::string& program, std::vector<std::string> arguments,
                             std::chrono::milliseconds timeout) {
  // Port 0 lets the system choose; the real port comes from the ready event.
  arguments.insert(arguments.end(), {"--supervised", "--port", "0"});
  process_ = std::make_unique<ChildProcess>(program, arguments);
  const auto line = process_->ReadStdoutLine(timeout);
  if (line) {
    // Parsing without exceptions turns a non-JSON line into a value that is not an object, so it
    // takes the failure path.
    ready_ = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    if (ready_.is_object() && ready_.value("event", "") == "ready") {
      port_ = ready_["port"].get<int>();
      ready_line_ = *line;
      return;
    }
  }
  // On failure the child is killed and waited on for up to 5 s before the throw.
  process_->Signal(9);
  process_->Wait(std::chrono::seconds(5));
  throw std::runtime_error("server did not get ready: " + line.value_or("(no line)") + " " +
                           process_->RestOfStderr());
}

int ServerProcess::Shutdown(std::chrono::milliseconds timeout) {
  process_->WriteStdin("{\"command\":\"shutdown\"}\n");
  // An empty result means the wait timed out.
  return process_->Wait(timeout).value_or(-1);
}

nlohmann::json HealthRequestStates(int port) {
  const auto response = HttpExchange(port, HttpRequest("GET", "/health"), std::chrono::seconds(5));
  if (response.status != 200) return nullptr;
  return nlohmann::json::parse(response.body)["request_states"];
}

bool AwaitRequestStates(int port, const nlohmann::json& expected,
                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole object must be equal, so an extra or missing state key keeps the loop polling.
    if (HealthRequestStates(port) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

double BusySecondsAfterVanishingClients(ServerProcess& server, const std::string& request,
                                        int clients, std::chrono::milliseconds settle) {
  for (int i = 0; i < clients; ++i) {
    TcpConnection client(server.port());
    if (!client.Send(request)) throw std::runtime_error("the server took no request");
  }
  std::this_thread::sleep_for(settle);
  return CpuSecondsDuring(server.process(), std::chrono::seconds(1));
}

}  // namespace test_support
