#pragma once

#include <mlx/mlx.h>

#include <filesystem>
#include <string>
#include <unordered_map>

#include "models/sortformer/config.h"

namespace sortformer {

// Full tensor name ("tf_encoder.embed_positions.weight") -> evaluated array.
using Weights = std::unordered_map<std::string, mlx::core::array>;

// Every "*.safetensors" file of dir (sorted by path, a later file replacing a tensor of the same
// name), batch-norm counters dropped, dotted subsampling names rewritten to "layers_<n>",
// convolution weights made channels-last ([out, kh, kw, in] and [out, k, in]), and the names
// checked against the tensors that config implies. Throws std::runtime_error for the first
// unexpected name, then for the first missing one in byte order, then for a position table with
// fewer rows than max_source_positions.
Weights LoadCheckpoint(const std::filesystem::path& dir, const Config& config);

}  // namespace sortformer
