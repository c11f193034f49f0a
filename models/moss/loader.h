#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/checkpoint.h"

namespace moss {

// The tensors of every "*.safetensors" file of the directory (sorted path order, a later file
// winning a shared name), made ready for the checkpoint: "lm_head.weight" is dropped (the output
// layer is always the tied embedding), and the three-dimensional convolution kernels under
// "model.whisper_encoder.conv" are turned from the stored [out, in, kernel] into the
// [out, kernel, in] that channels-last convolution wants, once. Half-precision weights that
// only the decoder's and the adaptor's products read stay as stored, and the rest (the audio
// encoder's included) is widened to float32 (qwen3_asr::WidenAllButProductWeights with
// `config`), so the network computes in float32.
qwen3_asr::WeightMap LoadMossWeights(const std::filesystem::path& dir,
                                     const nlohmann::json& config);

}  // namespace moss
