#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/memory.h>

#include "service/served_model.h"

namespace asr_service {

// The served form of a model that transcribes nothing (voice activity, diarization): the
// service owns the model, its routes and its counters, and runs the network on the worker's
// thread, where the model was loaded. `Service` is built from the model directory and offers
// Register(mg_context*, TranscriptionWorker&) and RequestStates().
template <typename Service>
class ServiceModel final : public ServedModel {
 public:
  ServiceModel(std::string kind, const std::filesystem::path& dir)
      : kind_(std::move(kind)), service_(dir) {}

  TranscriptionJob Prepare(std::vector<float>, const qwen3_asr::Form&) const override {
    throw std::logic_error(kind_ + " serves no transcriptions");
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
  std::string kind_;
  Service service_;
};

// Loads the service of `dir` for the kind; from then on the array library keeps no freed buffers
// for reuse, for the whole process (these models run small graphs for many clients).
template <typename Service>
std::unique_ptr<ServedModel> LoadServiceModel(const std::string& kind,
                                              const std::filesystem::path& dir) {
  auto model = std::make_unique<ServiceModel<Service>>(kind, dir);
  mlx::core::set_cache_limit(0);
  return model;
}

}  // namespace asr_service
