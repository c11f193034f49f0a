#pragma once

#include <mlx/mlx.h>

#include <filesystem>
#include <string>

#include "models/sortformer/config.h"
#include "models/sortformer/features.h"
#include "models/sortformer/loader.h"

namespace sortformer {

// The loaded diarization network: configuration, log-mel front end and weights. Every operation
// only builds a lazy graph; nothing changes after construction. Shapes: B batch, T frames,
// F mel bands, d = hidden_size, d_t = d_model, S speaker slots.
class SortformerModel {
 public:
  // Reads config.json, builds the front end and loads the checkpoint, in that order. Throws
  // std::runtime_error for a configuration whose compression candidates could reach max_index
  // or a speaker head whose width is not num_speakers, besides the loaders' own errors.
  explicit SortformerModel(const std::filesystem::path& dir);

  const Config& config() const { return config_; }
  const FeatureExtractor& extractor() const { return extractor_; }

  // The stored tensor; std::runtime_error "Sortformer checkpoint is missing <name>" if absent.
  const mlx::core::array& Weight(const std::string& name) const;
  // Seconds per encoder frame: hop_length * subsampling_factor / sampling_rate (0.08 s).
  float frame_duration() const;

  // x [..., in] -> [..., out] with stem.weight [out, in] and stem.bias when the checkpoint has it.
  mlx::core::array Linear(const mlx::core::array& x, const std::string& stem) const;
  // Normalisation over the last axis with stem.weight and stem.bias.
  mlx::core::array LayerNorm(const mlx::core::array& x, const std::string& stem, float eps) const;

  // Log-mel [B, F, T] -> [B, ceil(T / 8), d] through three strided convolution stages.
  mlx::core::array PreEncode(const mlx::core::array& features) const;
  // [B, T, d] -> [B, T, d]: input scaling, sinusoidal relative positions, the conformer layers.
  mlx::core::array FastConformer(const mlx::core::array& x) const;
  // One macaron conformer layer; pos is the relative encoding [1, 2T - 1, d].
  mlx::core::array ConformerLayer(const mlx::core::array& x, const mlx::core::array& pos,
                                  int layer) const;
  // Self-attention with relative positions and the bias_u / bias_v terms: [B, T, d] -> [B, T, d].
  mlx::core::array RelativePositionAttention(const mlx::core::array& x, const mlx::core::array& pos,
                                             const std::string& stem) const;
  // Pointwise conv, GLU, depthwise conv, batch norm, SiLU, pointwise conv: [B, T, d] -> [B, T, d].
  mlx::core::array ConformerConvolution(const mlx::core::array& x, const std::string& stem) const;

  // One post-norm transformer layer [B, T, d_t] -> [B, T, d_t]; mask is added to the scores and
  // broadcasts to [B, heads, T, T].
  mlx::core::array TransformerLayer(const mlx::core::array& x, const mlx::core::array& mask,
                                    int layer) const;
  // Projected encoder frames [B, T, d_t] -> independent speaker probabilities [B, T, S].
  // Throws std::invalid_argument when T exceeds the rows of the position table.
  mlx::core::array SpeakerProbabilities(const mlx::core::array& x) const;

 private:
  Config config_;
  FeatureExtractor extractor_;
  Weights weights_;
};

}  // namespace sortformer
