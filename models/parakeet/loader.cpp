/*
 * Loads the safetensors weights with an optional cast to bfloat16, reads the LSTM state width from
 * the first prediction layer's recurrent weight, and checks that the joint and embedding sizes
 * agree with the configuration's vocabulary and durations.
 */
#include "models/parakeet/loader.h"

#include <stdexcept>

#include <mlx/mlx.h>

namespace parakeet {

namespace mx = mlx::core;

qwen3_asr::WeightMap LoadWeights(const std::filesystem::path& dir, WeightTypes types) {
  qwen3_asr::WeightMap weights = qwen3_asr::LoadSafetensors(dir);
  if (types == WeightTypes::kBfloat16) {
    for (auto& [name, value] : weights) {
      // Only floating tensors are cast, so integer tensors keep their type.
      if (mx::issubdtype(value.dtype(), mx::floating)) value = mx::astype(value, mx::bfloat16);
    }
  }
  return weights;
}

int PredictionHiddenSize(const qwen3_asr::Checkpoint& checkpoint) {
  return checkpoint.Weight("decoder.prediction.dec_rnn.lstm.0.Wh").shape(1);
}

void CheckDecoderTensors(const qwen3_asr::Checkpoint& checkpoint, const ParakeetConfig& config) {
  const auto vocabulary = static_cast<int>(config.vocabulary.size());
  const auto durations = static_cast<int>(config.durations.size());
  // For example, 1024 vocabulary entries and durations {0, 1, 2, 3, 4} need a bias of 1024 + 1 + 5
  // = 1030 outputs.
  if (checkpoint.Weight("joint.joint_net.2.bias").shape(0) != vocabulary + 1 + durations) {
    throw std::runtime_error(
        "the joint's outputs must be the vocabulary, the blank and one per decoding.durations "
        "entry");
  }
  // The blank's id equals the vocabulary size, so the embedding needs more rows than that.
  if (checkpoint.Weight("decoder.prediction.embed.weight").shape(0) <= vocabulary) {
    throw std::runtime_error("the prediction embedding must have a row for the blank");
  }
}

}  // namespace parakeet
