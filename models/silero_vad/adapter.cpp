/*
 * Builds the "silero_vad" server kind, whose factory loads a VADService from a model directory
 * through LoadServiceModel under the same name.
 */
#include "models/silero_vad/adapter.h"

#include <memory>

#include "models/silero_vad/service.h"
#include "service/service_model.h"

namespace silero_vad {

asr_service::ServedKind VadKind() {
  asr_service::ServedKind kind;
  kind.name = "silero_vad";
  kind.factory = [](const std::filesystem::path& dir) -> std::unique_ptr<asr_service::ServedModel> {
    return asr_service::LoadServiceModel<VADService>("silero_vad", dir);
  };
  return kind;
}

}  // namespace silero_vad
