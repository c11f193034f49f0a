#include "models/moss/loader.h"

#include <string>

namespace moss {

namespace mx = mlx::core;

qwen3_asr::WeightMap LoadMossWeights(const std::filesystem::path& dir,
                                     const nlohmann::json& config) {
  // The products read half-precision weights as fast as their float32 widening, in half the
  // memory; everything else computes in float32 (bench/moss_bench.cpp measures the choices).
  qwen3_asr::WeightMap weights =
      qwen3_asr::WidenAllButProductWeights(qwen3_asr::LoadSafetensors(dir), config);
  weights.erase("lm_head.weight");
  const std::string conv_prefix = "model.whisper_encoder.conv";
  for (auto& [name, value] : weights) {
    if (name.compare(0, conv_prefix.size(), conv_prefix) == 0 && value.ndim() == 3) {
      value = mx::transpose(value, {0, 2, 1});
    }
  }
  return weights;
}

}  // namespace moss
