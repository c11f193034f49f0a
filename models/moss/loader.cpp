#include "models/moss/loader.h"

#include <string>

#include "core/fast_ops.h"

namespace moss {

namespace mx = mlx::core;

namespace {

bool StartsWith(const std::string& name, const std::string& prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

qwen3_asr::WeightMap LoadMossWeights(const std::filesystem::path& dir,
                                     const nlohmann::json& config) {
  // The decoder's and the adaptor's products read half-precision weights about as fast as their
  // float32 widening (decoding steps faster), in half the memory. The audio encoder's products
  // over whole windows ran about a seventh slower on them, so its weights are widened too.
  // Everything computes in float32 (bench/moss_bench.cpp measures the choices).
  qwen3_asr::WeightMap weights =
      qwen3_asr::WidenAllButProductWeights(qwen3_asr::LoadSafetensors(dir), config);
  weights.erase("lm_head.weight");
  const std::string encoder_prefix = "model.whisper_encoder.";
  const std::string conv_prefix = encoder_prefix + "conv";
  for (auto& [name, value] : weights) {
    if (StartsWith(name, encoder_prefix) && qwen3_asr::IsHalf(value.dtype())) {
      value = mx::astype(value, mx::float32);
    }
    if (StartsWith(name, conv_prefix) && value.ndim() == 3) {
      value = mx::transpose(value, {0, 2, 1});
    }
  }
  return weights;
}

}  // namespace moss
