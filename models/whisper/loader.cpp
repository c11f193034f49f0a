/*
 * Gathers a Whisper checkpoint's tensors from safetensors files or an npz archive, and builds the
 * fixed sinusoidal position table. Model construction uses that table when the checkpoint stores
 * no encoder positions.
 */
#include "models/whisper/loader.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "models/whisper/npz.h"

namespace whisper {

namespace mx = mlx::core;

qwen3_asr::WeightMap LoadWhisperWeights(const std::filesystem::path& directory) {
  qwen3_asr::WeightMap weights;
  // Any safetensors file takes precedence; weights.npz is consulted only when there are none.
  if (!qwen3_asr::FilesWithExtension(directory, ".safetensors").empty()) {
    weights = qwen3_asr::LoadSafetensors(directory);
  } else {
    const auto archive = directory / "weights.npz";
    // With an error code, a failed lookup reports type none instead of throwing, so it ends at the
    // same error as a missing file.
    std::error_code ignored;
    const auto type = std::filesystem::status(archive, ignored).type();
    if (type == std::filesystem::file_type::not_found ||
        type == std::filesystem::file_type::none) {
      throw std::runtime_error("no Whisper weights in " + directory.string());
    }
    // A name repeated in the archive keeps its last value.
    for (auto& [name, value] : npz::Load(archive)) weights.insert_or_assign(name, value);
  }
  // Erasing an absent key does nothing.
  weights.erase("alignment_heads");
  return weights;
}

mx::array SinusoidalPositions(int positions, int width) {
  const int half = width / 2;
  // For example, width 384 gives half 192 and step ln(10000)/191, so rates run from 1 at j = 0
  // down to 1/10000 at j = 191. The max keeps width 2 or less from dividing by zero.
  const double step = 9.210340371976184 / std::max(half - 1, 1);  // ln(10000)
  std::vector<float> table(static_cast<std::size_t>(std::max(positions, 0)) *
                               static_cast<std::size_t>(std::max(width, 0)),
                           0.0f);
  for (int t = 0; t < positions; ++t) {
    float* row = table.data() + static_cast<std::size_t>(t) * width;
    for (int j = 0; j < half; ++j) {
      const double angle = t * std::exp(-step * j);
      row[j] = static_cast<float>(std::sin(angle));
      row[half + j] = static_cast<float>(std::cos(angle));
    }
  }
  return mx::array(table.data(), {positions, width}, mx::float32);
}

}  // namespace whisper
