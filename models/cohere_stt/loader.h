#pragma once

#include <filesystem>

#include "core/checkpoint.h"
#include "models/cohere_stt/config.h"

namespace cohere_stt {

// Every "*.safetensors" file directly in dir, in the order the directory lists them (a file
// listed later replaces a tensor of the same name), unevaluated and in the stored types:
// - "preprocessor.*", "decoder.embedding.position_embedding*" and "*.num_batches_tracked" are
//   dropped;
// - "encoder.subsampling.conv.<n>.*" becomes "encoder.subsampling.conv<n>.*";
// - convolution weights in the checkpoint's channels-first layout become MLX's channels-last
//   one ([out, kh, kw, in] and [out, k, in]); weights already channels-last are kept;
// - each decoder layer's fused cross-attention ".second_sub_layer.qkv_proj" [3H, H] (and its
//   bias) is split into ".query_proj" (rows 0 .. H - 1) and ".key_value_proj" (the rest).
// Throws std::runtime_error "no Cohere weights in <dir>" without files, "checkpoint is missing
// <name>" for a fused projection or bias that is absent, and a message naming both tensors when
// "lm_head.weight" has more rows than the token table (an id it scores has no embedding).
qwen3_asr::WeightMap LoadWeights(const std::filesystem::path& dir, const CohereConfig& config);

}  // namespace cohere_stt
