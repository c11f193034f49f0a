#pragma once

#include <mlx/mlx.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/checkpoint.h"
#include "core/qwen3_decoder.h"
#include "models/cohere_stt/config.h"

namespace cohere_stt {

// The state of one decoder layer for one piece of audio. Value-initialised: empty.
struct DecoderLayerCache {
  qwen3_asr::KVCache self_attention;             // every decoded position, [1, H, positions, D]
  std::optional<mlx::core::array> cross_keys;    // [1, H, T, D] over the encoder output
  std::optional<mlx::core::array> cross_values;  // filled together with cross_keys
};

// x [B, T, width] -> [B, heads, T, width / heads].
mlx::core::array SplitHeads(const mlx::core::array& x, int heads);

// The Cohere encoder-decoder speech model: configuration, the front end's window and mel bank,
// the two position tables and every checkpoint tensor in its stored type. Every operation only
// builds a lazy graph; nothing changes after construction. Shapes: T encoder frames,
// d = d_model, H decoder heads, D = hidden_size / H.
class CohereModel {
 public:
  // Reads config.json, builds the constant tables, loads the weights (LoadWeights) and evaluates
  // everything before returning. Throws std::runtime_error for an unusable directory.
  explicit CohereModel(const std::filesystem::path& model_dir);

  const CohereConfig& config() const { return config_; }
  const mlx::core::array& window() const { return window_; }            // float32 [512]
  const mlx::core::array& mel_filters() const { return mel_filters_; }  // float32 [257, feat_in]
  const mlx::core::array& relative_position_table() const { return relative_position_table_; }
  const mlx::core::array& decoder_position_table() const { return decoder_position_table_; }

  // The stored tensor; std::runtime_error "checkpoint is missing <name>" if absent.
  const mlx::core::array& Weight(const std::string& name) const;
  // x [..., in] times the transposed stem.weight [out, in], plus stem.bias when stored.
  mlx::core::array Linear(const mlx::core::array& x, const std::string& stem) const;
  // Normalisation over the last axis with stem.weight and stem.bias (both required), eps 1e-5.
  mlx::core::array LayerNorm(const mlx::core::array& x, const std::string& stem) const;
  // x [B, length, channels] through stem.weight [out, kernel, in / groups] plus stem.bias.
  mlx::core::array Conv1d(const mlx::core::array& x, const std::string& stem, int padding,
                          int groups) const;
  // x [B, height, width, channels] through stem.weight [out, kh, kw, in / groups] plus stem.bias.
  mlx::core::array Conv2d(const mlx::core::array& x, const std::string& stem, int stride,
                          int padding, int groups) const;

  // 16 kHz mono samples -> normalised log-mel, float32 [1, feat_in, samples / 160 + 1].
  mlx::core::array Features(const std::vector<float>& samples) const;
  // 16 kHz mono samples -> encoder output [1, T, bridge width], T = ceil(ceil(ceil(F / 2) / 2) / 2)
  // for F feature frames. Attention spans the whole piece.
  mlx::core::array Encode(const std::vector<float>& samples) const;
  // One conformer layer over [B, T, d]; positions are RelativePositions(T, ...).
  mlx::core::array EncoderLayer(const mlx::core::array& x, const mlx::core::array& positions,
                                int layer) const;
  // Multi-head self-attention with relative positions, no mask: [B, T, d] -> [B, T, d].
  mlx::core::array EncoderSelfAttention(const mlx::core::array& x,
                                        const mlx::core::array& positions,
                                        const std::string& stem) const;
  // Pointwise conv, GLU, depthwise conv, batch norm, SiLU, pointwise conv: [B, T, d] -> [B, T, d].
  mlx::core::array EncoderConvolution(const mlx::core::array& x, const std::string& stem) const;
  // Sinusoids of the relative positions length - 1 down to -(length - 1), [1, 2 length - 1, d],
  // from the stored table when it covers them, else from a table built for this call.
  mlx::core::array RelativePositions(int length, mlx::core::Dtype dtype) const;

  // The logits [vocabulary] of the last of M new tokens [1, M] at positions offset ..
  // offset + M - 1, given the encoder output memory [1, T, hidden_size]; appends the M positions
  // to `caches` (one per decoder layer) and fills their cross-attention slots on first use.
  // Throws std::invalid_argument for a cache count other than num_layers or positions outside
  // 0 .. max_sequence_length - 1.
  mlx::core::array Decode(const mlx::core::array& tokens, int offset,
                          const mlx::core::array& memory,
                          std::vector<DecoderLayerCache>& caches) const;
  // Attention of queries [B, H, Tq, D] over keys and values [B, H, Tk, D] with an optional
  // additive mask, then stem.out_proj: [B, Tq, hidden_size].
  mlx::core::array DecoderAttention(const mlx::core::array& queries, const mlx::core::array& keys,
                                    const mlx::core::array& values, const std::string& stem,
                                    const std::optional<mlx::core::array>& mask) const;

 private:
  CohereConfig config_;
  mlx::core::array window_;
  mlx::core::array mel_filters_;
  mlx::core::array relative_position_table_;
  mlx::core::array decoder_position_table_;
  qwen3_asr::Checkpoint weights_;
};

}  // namespace cohere_stt
