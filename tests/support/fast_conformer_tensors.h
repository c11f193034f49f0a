#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"

namespace test_support {

// The FastConformer pieces that the Parakeet and Nemotron checkpoints name alike: config keys,
// and tensors drawn from `make` in a fixed order.

// The "preprocessor" keys both configs give: log-mel features of `features` bands at 16 kHz,
// 0.025 s Hann windows every 0.01 s, FFT 512; "normalize" and the rest are the model's own.
nlohmann::json FastConformerPreprocessorJson(int features);

// The "encoder" keys both configs give from the fixture's sizes: a dw_striding subsampling by 8
// and rel_pos attention; the causal, context and norm keys are the model's own.
template <typename Fixture>
nlohmann::json FastConformerEncoderJson(const Fixture& f) {
  return {{"feat_in", f.features},
          {"n_layers", f.n_layers},
          {"d_model", f.d_model},
          {"subsampling", "dw_striding"},
          {"subsampling_factor", 8},
          {"subsampling_conv_channels", f.subsampling_channels},
          {"ff_expansion_factor", f.ff_width / f.d_model},
          {"self_attention_model", "rel_pos"},
          {"n_heads", f.n_heads},
          {"xscaling", false},
          {"conv_kernel_size", f.conv_kernel}};
}

// "encoder.pre_encode.": a first convolution of `first_kernel` x `first_kernel` taps, two
// depthwise and two pointwise stages of `channels`, and the output projection from
// `channels` x `bands` to `d_model`.
void AddSubsamplingTensors(TensorMaker& make, int channels, int first_kernel, int bands,
                           int d_model);

// "decoder.prediction.": the embedding of `vocabulary_size` tokens plus the blank and
// `layers` LSTM layers of width `hidden`.
void AddLstmPredictionTensors(TensorMaker& make, int vocabulary_size, int hidden, int layers);

// "<layer>.": the five layer norms, then both feed-forward modules of `ff_width`, with or
// without biases. The attention projections come next, in the model's own order.
void AddConformerNormAndFeedForwardTensors(TensorMaker& make, const std::string& layer,
                                           int d_model, int ff_width, bool bias);

// "<layer>.": the attention's two position biases over `n_heads`, then the convolution module
// of `conv_kernel` taps up to its norm's weight and bias.
void AddConformerPositionAndConvTensors(TensorMaker& make, const std::string& layer, int d_model,
                                        int n_heads, int conv_kernel);

}  // namespace test_support
