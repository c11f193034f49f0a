#pragma once

#include <filesystem>

#include "core/checkpoint.h"

namespace moss {

// The tensors of every "*.safetensors" file of the directory (sorted path order, a later file
// winning a shared name), made ready for the checkpoint: "lm_head.weight" is dropped (the output
// layer is always the tied embedding), and the three-dimensional convolution kernels under
// "model.whisper_encoder.conv" are turned from the stored [out, in, kernel] into the
// [out, kernel, in] that channels-last convolution wants, once. Half-precision tensors are
// widened to float32 (qwen3_asr::WidenHalfPrecision); other types stay as stored.
qwen3_asr::WeightMap LoadMossWeights(const std::filesystem::path& dir);

}  // namespace moss
