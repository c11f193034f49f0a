#include "models/silero_vad/adapter.h"

#include <mlx/mlx.h>

#include <memory>
#include <stdexcept>

#include "models/silero_vad/service.h"

namespace silero_vad {

namespace {

// Forwards to the service, which owns the model, its routes and its counters.
class SileroVADModel : public asr_service::ServedModel {
 public:
  explicit SileroVADModel(const std::filesystem::path& dir) : service_(dir) {}

  asr_service::TranscriptionJob Prepare(std::vector<float>, const qwen3_asr::Form&) const override {
    throw std::logic_error("silero_vad serves no transcriptions");
  }
  void AddHandlers(mg_context* context, qwen3_asr::TranscriptionWorker& worker) override {
    service_.Register(context, worker);
  }
  bool Transcribes() const override { return false; }
  std::map<std::string, std::int32_t> RequestStates(
      const qwen3_asr::TranscriptionWorker&) const override {
    return service_.RequestStates();
  }

 private:
  VADService service_;
};

}  // namespace

asr_service::ServedKind VadKind() {
  asr_service::ServedKind kind;
  kind.name = "silero_vad";
  kind.factory = [](const std::filesystem::path& dir) -> std::unique_ptr<asr_service::ServedModel> {
    auto model = std::make_unique<SileroVADModel>(dir);
    // From here on the array library keeps no freed buffers for reuse, for the whole process.
    mlx::core::set_cache_limit(0);
    return model;
  };
  return kind;
}

}  // namespace silero_vad
