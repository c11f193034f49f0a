#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include "core/checkpoint.h"
#include "models/nemotron/config.h"

namespace nemotron {

// What one encoder layer looks back on, both absent before the layer's first step.
struct LayerCache {
  // The last at most left-context frames of the normalised attention input, [1, L, d_model].
  std::optional<mlx::core::array> attention;
  // The last conv_kernel_size - 1 frames of the convolution module's gated signal,
  // [1, conv_kernel_size - 1, d_model].
  std::optional<mlx::core::array> convolution;
};

// The prediction network's state after the last emitted token: one [1, H] array per LSTM layer.
struct LstmState {
  std::vector<mlx::core::array> hidden;
  std::vector<mlx::core::array> cell;
};

// The cache-aware streaming Nemotron network: a causal FastConformer encoder run step by step
// over cached history, the one-hot language prompt, the LSTM prediction network and the joint.
// Weights keep the type they are stored in. Every operation builds a lazy graph and evaluates
// nothing; the model is const after construction.
class NemotronModel {
 public:
  // Reads model_dir / "config.json" and loads the model from it.
  explicit NemotronModel(const std::filesystem::path& model_dir);
  // Loads every "*.safetensors" file of model_dir (sorted by path), then reads and checks the
  // configuration (ReadNemotronConfig). A missing tensor is found when first read.
  NemotronModel(const nlohmann::json& config, const std::filesystem::path& model_dir);

  const NemotronConfig& config() const { return config_; }
  const qwen3_asr::Checkpoint& checkpoint() const { return checkpoint_; }

  // Encoder (models/nemotron/encoder.cpp).
  // Channels-last 2-D convolution with stem.weight and stem.bias, no padding.
  mlx::core::array Conv2d(const mlx::core::array& x, const std::string& stem, int stride,
                          int groups) const;
  // Mel frames [1, T, features] -> encoder input frames [1, T', d_model]; each of the three
  // stride-2 stages pads 2 frames before and 1 after, so 8m frames give m + 1.
  mlx::core::array Subsample(const mlx::core::array& mel) const;
  // The relative-position table of positions n - 1 down to 1 - n: [1, 2n - 1, d_model].
  mlx::core::array RelativePositions(int n, mlx::core::Dtype dtype) const;
  // linear1, SiLU, linear2.
  mlx::core::array FeedForward(const mlx::core::array& x, const std::string& stem) const;
  // Relative-position attention of the queries [1, Tq, d_model] over every key [1, Tk,
  // d_model], positions [1, 2 Tk - 1, d_model]: [1, Tq, d_model].
  mlx::core::array RelativeAttention(const mlx::core::array& query_input,
                                     const mlx::core::array& key_input,
                                     const mlx::core::array& positions,
                                     const std::string& stem) const;
  // Conformer layer `layer` over the new frames x [1, N, d_model] with positions
  // RelativePositions(N + L) for the L frames of attention history; replaces the cache with
  // lazy graphs.
  mlx::core::array StreamLayer(const mlx::core::array& x, int layer,
                               const mlx::core::array& positions, LayerCache& cache) const;

  // Prompt, prediction and joint (models/nemotron/prediction.cpp).
  // The prompt column of a language: the request's, else the default language's, else 0.
  int PromptIndex(const std::optional<std::string>& language) const;
  // Encoder frames [1, T, d_model] with the one-hot prompt appended, through the prompt
  // network: [1, T, d_model].
  mlx::core::array ApplyPrompt(const mlx::core::array& encoded, int prompt_index) const;
  // One prediction step from the last emitted token (none before the first): output [1, 1, H]
  // and the state after it.
  std::pair<mlx::core::array, LstmState> Predict(std::optional<int> token,
                                                 const std::optional<LstmState>& state) const;
  // Joint scores of encoder frames [1, T, .] against prediction outputs [1, U, .]:
  // [1, T, U, V + 1], the last column the blank.
  mlx::core::array JointLogits(const mlx::core::array& encoded,
                               const mlx::core::array& predicted) const;

 private:
  NemotronConfig config_;
  qwen3_asr::Checkpoint checkpoint_;
};

}  // namespace nemotron
