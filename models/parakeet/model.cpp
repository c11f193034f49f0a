#include "models/parakeet/model.h"

#include "core/mlx_runtime.h"

namespace parakeet {

namespace mx = mlx::core;

ParakeetModel::ParakeetModel(const std::filesystem::path& model_dir)
    : ParakeetModel(ReadConfig(model_dir), model_dir) {}

ParakeetModel::ParakeetModel(const nlohmann::json& config, const std::filesystem::path& model_dir)
    : ParakeetModel(config, model_dir, WeightTypes::kBfloat16) {}

// The order of the steps decides which failure a broken directory reports: the weights first,
// then the configuration's keys, the front end, the first LSTM layer, and only then the checks
// of what is supported.
ParakeetModel::ParakeetModel(const nlohmann::json& config, const std::filesystem::path& model_dir,
                             WeightTypes types)
    : extractor_(front_end_), checkpoint_(LoadWeights(model_dir, types), config) {
  config_ = ReadParakeetConfig(config);
  front_end_ = ReadFrontEnd(config, config_.features);
  extractor_ = sortformer::FeatureExtractor(front_end_);
  prediction_hidden_size_ = PredictionHiddenSize(checkpoint_);
  qwen3_asr::PrepareArrayRuntime();
  step_ = mx::compile(std::function<std::vector<mx::array>(const std::vector<mx::array>&)>(
                          [this](const std::vector<mx::array>& inputs) {
                            return DecodeGraph(inputs);
                          }),
                      /*shapeless=*/false);
  CheckSupported(config, config_);
  CheckDecoderTensors(checkpoint_, config_);
}

double ParakeetModel::FrameSeconds(int frame) const {
  const long long samples =
      static_cast<long long>(config_.subsampling_factor) * frame * front_end_.hop_length;
  return static_cast<double>(samples) / front_end_.sampling_rate;
}

}  // namespace parakeet
