#pragma once

#include <filesystem>

#include "core/checkpoint.h"
#include "models/parakeet/config.h"

namespace parakeet {

// What the loader does with floating-point tensors.
enum class WeightTypes {
  kBfloat16,  // converted to bfloat16, as every program loads them
  kStored,    // kept as stored; for tests and the benchmark only
};

// Every "*.safetensors" file of dir (sorted by path, a later file winning a shared name), with
// floating-point tensors converted as `types` says; integer tensors (quantized codes) keep
// their type. Unevaluated: the checkpoint evaluates them.
qwen3_asr::WeightMap LoadWeights(const std::filesystem::path& dir, WeightTypes types);

// Width of the prediction network's LSTM state: dimension 1 of the first layer's ".Wh".
int PredictionHiddenSize(const qwen3_asr::Checkpoint& checkpoint);

// Refuses, with std::runtime_error, a joint whose outputs are not the vocabulary, the blank and
// one per duration, then an embedding without a row for the blank.
void CheckDecoderTensors(const qwen3_asr::Checkpoint& checkpoint, const ParakeetConfig& config);

}  // namespace parakeet
