#include "tests/support/server_process.h"

#include <stdexcept>

namespace test_support {

ServerProcess::ServerProcess(const std::string& program, std::vector<std::string> arguments,
                             std::chrono::milliseconds timeout) {
  arguments.insert(arguments.end(), {"--supervised", "--port", "0"});
  process_ = std::make_unique<ChildProcess>(program, arguments);
  const auto line = process_->ReadStdoutLine(timeout);
  if (line) {
    ready_ = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    if (ready_.is_object() && ready_.value("event", "") == "ready") {
      port_ = ready_["port"].get<int>();
      ready_line_ = *line;
      return;
    }
  }
  process_->Signal(9);
  process_->Wait(std::chrono::seconds(5));
  throw std::runtime_error("server did not get ready: " + line.value_or("(no line)") + " " +
                           process_->RestOfStderr());
}

int ServerProcess::Shutdown(std::chrono::milliseconds timeout) {
  process_->WriteStdin("{\"command\":\"shutdown\"}\n");
  return process_->Wait(timeout).value_or(-1);
}

}  // namespace test_support
