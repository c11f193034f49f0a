#include "models/sortformer/kind.h"

#include <mlx/memory.h>

#include <stdexcept>

#include "models/sortformer/service.h"

namespace {

// The served form of the diarizer: everything goes to the service, which owns the model, counts
// its own streams and runs the network on the worker's thread, where the model was loaded.
class SortformerModel final : public asr_service::ServedModel {
 public:
  explicit SortformerModel(const std::filesystem::path& dir) : service_(dir) {}

  asr_service::TranscriptionJob Prepare(std::vector<float>, const qwen3_asr::Form&) const override {
    throw std::logic_error("sortformer serves no transcriptions");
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
  sortformer::SortformerService service_;
};

}  // namespace

namespace sortformer {

std::unique_ptr<asr_service::ServedModel> LoadServedModel(const std::filesystem::path& dir) {
  // The adapter of this file, not the network class of the same name.
  auto model = std::make_unique<::SortformerModel>(dir);
  mlx::core::set_cache_limit(0);
  return model;
}

asr_service::ServedKind Kind() { return {"sortformer", LoadServedModel, {}, {}}; }

}  // namespace sortformer
