// A server built from the service frame around fake models, for black-box tests of the frame:
// the many-kind entry with two kinds, "fake_asr" (with an option and a validator) and
// "fake_silent" (no transcription route). Not installed. "--websocket-frame-pause-ms" and
// "--websocket-idle-ms" shorten the websocket deadlines for tests.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "service/limits.h"
#include "service/served_model.h"
#include "service/websocket_reader.h"
#include "tests/service/fake_model.h"

using service_test::FakeModel;

int main(int argc, char** argv) {
  int job_delay_ms = 0;
  asr_service::ServedKind asr;
  asr.name = "fake_asr";
  asr.factory = [&job_delay_ms](const std::filesystem::path& directory) {
    return std::make_unique<FakeModel>(directory, job_delay_ms, /*transcribes=*/true);
  };
  asr.options["--job-delay-ms"] = [&job_delay_ms](const std::string& value) {
    job_delay_ms = std::stoi(value);
  };
  // The deadlines keep their production values unless a test shortens them.
  std::chrono::milliseconds frame_pause = asr_service::kWebsocketFramePause;
  std::chrono::milliseconds idle = asr_service::kWebsocketIdleTimeout;
  asr.options["--websocket-frame-pause-ms"] = [&frame_pause](const std::string& value) {
    frame_pause = std::chrono::milliseconds(std::stoi(value));
  };
  asr.options["--websocket-idle-ms"] = [&idle](const std::string& value) {
    idle = std::chrono::milliseconds(std::stoi(value));
  };
  asr.validate = [&job_delay_ms, &frame_pause, &idle] {
    if (job_delay_ms < 0) throw std::invalid_argument("--job-delay-ms must not be negative");
    asr_service::SetWebsocketDeadlines(frame_pause, idle, asr_service::kCloseWait);
  };
  asr_service::ServedKind silent = asr;
  silent.name = "fake_silent";
  silent.factory = [&job_delay_ms](const std::filesystem::path& directory) {
    return std::make_unique<FakeModel>(directory, job_delay_ms, /*transcribes=*/false);
  };
  return asr_service::Serve(argc, argv, {asr, silent});
}
