#include "models/moss/loader.h"

#include <string>

namespace moss {

namespace mx = mlx::core;

qwen3_asr::WeightMap LoadMossWeights(const std::filesystem::path& dir) {
  // Half precision is widened to float32: this CPU runs float32 products in BLAS on every core
  // and half-precision ones in scalar code (bench/moss_bench.cpp measures both).
  qwen3_asr::WeightMap weights = qwen3_asr::WidenHalfPrecision(qwen3_asr::LoadSafetensors(dir));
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
