#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "core/checkpoint.h"
#include "models/parakeet/config.h"
#include "models/parakeet/loader.h"
#include "models/sortformer/features.h"

namespace parakeet {

// One decoding decision. Shapes: L prediction layers, Hp their width.
struct DecoderStep {
  int token = 0;           // argmax over the vocabulary and the blank; the vocabulary size is blank
  int duration_index = 0;  // argmax over the durations: an index into ParakeetConfig::durations
  mlx::core::array h;      // [L, 1, Hp] after consuming the previous token
  mlx::core::array c;      // [L, 1, Hp]
};

// The Parakeet TDT network: FastConformer encoder, LSTM prediction network and joint with token
// and duration outputs. Floating weights are bfloat16 after loading and every layer computes in
// the type of its weights. Const after construction; the decoding step calls back into the
// model, so it is neither copied nor moved.
class ParakeetModel {
 public:
  // Reads dir / "config.json" (see ReadConfig) and loads the model from it.
  explicit ParakeetModel(const std::filesystem::path& model_dir);
  // Loads the weights of model_dir under an already parsed configuration. Throws
  // std::runtime_error for a missing file, tensor or unsupported setting; JSON errors pass.
  ParakeetModel(const nlohmann::json& config, const std::filesystem::path& model_dir);
  // The same with the weights' floating types chosen: tests and the benchmark use kStored to run
  // the network over float32 weights. Programs load bfloat16 through the two above.
  ParakeetModel(const nlohmann::json& config, const std::filesystem::path& model_dir,
                WeightTypes types);

  ParakeetModel(const ParakeetModel&) = delete;
  ParakeetModel& operator=(const ParakeetModel&) = delete;

  const ParakeetConfig& config() const { return config_; }
  const sortformer::ProcessorConfig& front_end() const { return front_end_; }
  const qwen3_asr::Checkpoint& checkpoint() const { return checkpoint_; }
  int prediction_hidden_size() const { return prediction_hidden_size_; }

  // Start of encoder frame `frame` in seconds: subsampling_factor * frame * hop / rate.
  double FrameSeconds(int frame) const;

  // Encoder (lazy graphs). Samples at the front end's rate (at least two) -> per-feature
  // normalised log-mel, float32 [1, T, features].
  mlx::core::array Features(const std::vector<float>& samples) const;
  // Features [1, T, features] -> encoder frames [1, T', d_model] in the weights' type,
  // T' about T / 8.
  mlx::core::array Encode(const mlx::core::array& features) const;
  // NHWC convolution with stem.weight [out, kh, kw, in / groups] and stem.bias: stride 2 and
  // padding 1, or stride 1 and no padding when the kernel height is 1.
  mlx::core::array Conv2d(const mlx::core::array& x, const std::string& stem, int groups) const;
  // linear1, SiLU, linear2: [1, T, d_model] -> [1, T, d_model].
  mlx::core::array FeedForward(const mlx::core::array& x, const std::string& stem) const;
  // Self-attention with relative positions [1, 2T - 1, d_model]: [1, T, d] -> [1, T, d].
  mlx::core::array Attention(const mlx::core::array& x, const mlx::core::array& positions,
                             const std::string& stem) const;
  // Pointwise conv, GLU, depthwise conv, batch norm, SiLU, pointwise conv: [1, T, d] -> same.
  mlx::core::array Convolution(const mlx::core::array& x, const std::string& stem) const;

  // Prediction and joint network. The zero state (h and c) [L, 1, Hp] in the weights' type.
  std::pair<mlx::core::array, mlx::core::array> InitialState() const;
  // One step as a graph: {frame [1, 1, d_model], previous token [1, 1] int32, h, c} ->
  // {int32 [2] (token, duration index), new h, new c}.
  std::vector<mlx::core::array> DecodeGraph(const std::vector<mlx::core::array>& inputs) const;
  // Runs the step on one encoder frame and evaluates it. previous_token is the vocabulary size
  // (the blank) at the start of a window.
  DecoderStep Decode(const mlx::core::array& encoder_frame, int previous_token,
                     const mlx::core::array& h, const mlx::core::array& c) const;

 private:
  ParakeetConfig config_;
  sortformer::ProcessorConfig front_end_;
  sortformer::FeatureExtractor extractor_;
  qwen3_asr::Checkpoint checkpoint_;
  int prediction_hidden_size_ = 0;
  std::function<std::vector<mlx::core::array>(const std::vector<mlx::core::array>&)> step_;
};

}  // namespace parakeet
