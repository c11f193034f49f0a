/*
 * Registers the "sortformer" server kind, whose factory loads a SortformerService from a model
 * directory under that name.
 */
#include "models/sortformer/kind.h"

#include "models/sortformer/service.h"
#include "service/service_model.h"

namespace sortformer {

std::unique_ptr<asr_service::ServedModel> LoadServedModel(const std::filesystem::path& dir) {
  return asr_service::LoadServiceModel<SortformerService>("sortformer", dir);
}

asr_service::ServedKind Kind() { return {"sortformer", LoadServedModel, {}, {}}; }

}  // namespace sortformer
