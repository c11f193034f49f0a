#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "service/realtime_bridge.h"
#include "service/served_model.h"

// The fake model behind the test-only servers of the service frame. Loading reads
// "fake_model.json" in the model directory ({"load_delay_ms": n, "load_error": "message",
// "transcribes": bool, "upload_memory_bytes": n}); jobs sleep, fail or return fixed text as their
// form fields ask; the realtime session echoes. Not installed.
namespace service_test {

class FakeModel : public asr_service::ServedModel {
 public:
  // `transcribes` holds unless "fake_model.json" sets "transcribes".
  FakeModel(const std::filesystem::path& directory, int default_sleep_ms, bool transcribes);

  asr_service::TranscriptionJob Prepare(std::vector<float> samples,
                                        const qwen3_asr::Form& form) const override;
  // "/v1/realtime" with an echoing session, when the model transcribes.
  void AddHandlers(mg_context* context, qwen3_asr::TranscriptionWorker& worker) override;
  bool Transcribes() const override { return transcribes_; }
  std::map<std::string, std::int32_t> RequestStates(
      const qwen3_asr::TranscriptionWorker& worker) const override;
  // "upload_memory_bytes" of "fake_model.json", or the frame's default.
  std::int64_t UploadMemoryLimit() const override;

 private:
  const int default_sleep_ms_;
  bool transcribes_;
  std::int64_t upload_memory_limit_;
  mutable std::atomic<int> cancelled_{0};
  asr_service::RealtimeFactory realtime_factory_;
};

}  // namespace service_test
