#include "models/nemotron/model.h"

#include "core/layers.h"

namespace nemotron {

NemotronModel::NemotronModel(const std::filesystem::path& model_dir)
    : NemotronModel(qwen3_asr::ReadJson(model_dir / "config.json"), model_dir) {}

// The weights load before any key is read, so a directory without them reports that first.
NemotronModel::NemotronModel(const nlohmann::json& config, const std::filesystem::path& model_dir)
    : checkpoint_(qwen3_asr::LoadSafetensors(model_dir), config) {
  config_ = ReadNemotronConfig(config);
}

mlx::core::array NemotronModel::RelativePositions(int n, mlx::core::Dtype dtype) const {
  return qwen3_asr::RelativePositionTable(n, config_.d_model, dtype);
}

}  // namespace nemotron
