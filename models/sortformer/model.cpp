#include "models/sortformer/model.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/fast_ops.h"
#include "core/layers.h"
#include "models/sortformer/compression.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;

// The configuration, refused when a compressed cache could number a candidate at max_index.
// The diarization service keeps every encoder input, and so every cache that is compressed,
// within max_source_positions frames.
Config LoadModelConfig(const std::filesystem::path& dir) {
  Config config = LoadConfig(dir);
  CheckCandidateLimit(config.modules, config.max_source_positions);
  return config;
}

// The streaming state sizes its probability arrays by num_speakers; a head of another width
// would be read past its end.
void CheckSpeakerHead(const Weights& weights, const Config& config) {
  const mx::array& head = weights.at("sortformer_modules.single_hidden_to_spks.weight");
  if (head.ndim() != 2 || head.shape(0) != config.modules.num_speakers) {
    throw std::runtime_error(
        "Sortformer speaker head has " + std::to_string(head.ndim() == 0 ? 0 : head.shape(0)) +
        " outputs but num_speakers is " + std::to_string(config.modules.num_speakers));
  }
}

}  // namespace

SortformerModel::SortformerModel(const std::filesystem::path& dir)
    : config_(LoadModelConfig(dir)),
      extractor_(config_.processor),
      weights_(LoadCheckpoint(dir, config_)) {
  CheckSpeakerHead(weights_, config_);
}

const mx::array& SortformerModel::Weight(const std::string& name) const {
  auto it = weights_.find(name);
  if (it == weights_.end()) throw std::runtime_error("Sortformer checkpoint is missing " + name);
  return it->second;
}

float SortformerModel::frame_duration() const {
  const int frame_samples = config_.processor.hop_length * config_.subsampling_factor;
  return static_cast<float>(frame_samples) / static_cast<float>(config_.processor.sampling_rate);
}

mx::array SortformerModel::Linear(const mx::array& x, const std::string& stem) const {
  const mx::array weight_t = mx::transpose(Weight(stem + ".weight"));
  auto bias = weights_.find(stem + ".bias");
  if (bias == weights_.end()) return mx::matmul(x, weight_t);
  return mx::addmm(bias->second, x, weight_t, /*alpha=*/1.0f, /*beta=*/1.0f);
}

mx::array SortformerModel::LayerNorm(const mx::array& x, const std::string& stem, float eps) const {
  return qwen3_asr::LayerNorm(x, Weight(stem + ".weight"), Weight(stem + ".bias"), eps);
}

mx::array SortformerModel::PreEncode(const mx::array& features) const {
  // A one-channel image: height is time, width is the mel bands.
  mx::array x = mx::expand_dims(mx::transpose(features, {0, 2, 1}), -1);
  const int stride = config_.subsampling_conv_stride;
  const int padding = (config_.subsampling_conv_kernel_size - 1) / 2;
  const int channels = config_.subsampling_conv_channels;
  auto conv = [this](const std::string& name, const mx::array& input, int step, int pad,
                     int groups) {
    const std::string stem = "fc_encoder.subsampling." + name;
    return mx::add(qwen3_asr::Conv2d(input, Weight(stem + ".weight"), {step, step}, {pad, pad},
                                     /*dilation=*/{1, 1}, groups),
                   Weight(stem + ".bias"));
  };
  x = qwen3_asr::Relu(conv("layers_0", x, stride, padding, 1));
  // Depthwise strided stage, then a pointwise one, twice.
  x = qwen3_asr::Relu(conv("layers_3", conv("layers_2", x, stride, padding, channels), 1, 0, 1));
  x = qwen3_asr::Relu(conv("layers_6", conv("layers_5", x, stride, padding, channels), 1, 0, 1));
  // Channel-major per frame: element c * F3 + f holds channel c at band f.
  const int batch = x.shape(0);
  const int frames = x.shape(1);
  const int bands = x.shape(2);
  const int width = x.shape(3);
  x = mx::reshape(mx::transpose(x, {0, 1, 3, 2}), {batch, frames, width * bands});
  return Linear(x, "fc_encoder.subsampling.linear");
}

}  // namespace sortformer
