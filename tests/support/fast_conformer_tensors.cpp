/*
 * Shared builders for FastConformer fixtures: a preprocessor config at 16 kHz, and functions that
 * draw the subsampling, the LSTM prediction network and per-layer conformer tensors from a
 * caller's TensorMaker under checkpoint names. Each function draws in a fixed order, and callers
 * interleave their own draws between calls. The order of calls therefore also fixes the values.
 */
#include "tests/support/fast_conformer_tensors.h"

#include <string>

namespace test_support {

nlohmann::json FastConformerPreprocessorJson(int features) {
  // At 16000 Hz, 0.025 s and 0.01 s give windows of 400 samples and a hop of 160.
  return {{"sample_rate", 16000},
          {"window_size", 0.025},
          {"window_stride", 0.01},
          {"window", "hann"},
          {"features", features},
          {"n_fft", 512},
          {"log", true},
          {"dither", 1e-05},
          {"pad_to", 0},
          {"preemph", 0.97}};
}

void AddSubsamplingTensors(TensorMaker& make, int channels, int first_kernel, int bands,
                           int d_model) {
  const int ch = channels;
  const std::string sub = "encoder.pre_encode.";
  // Convolution weights here are channels-last, [out, kh, kw, in], with a single input channel for
  // the first stage. The third argument is taps times input channels, e.g. 9 for a first_kernel of
  // 3.
  make.Weight(sub + "conv.0.weight", {ch, first_kernel, first_kernel, 1},
              first_kernel * first_kernel);
  make.Small(sub + "conv.0.bias", {ch});
  // Both depthwise stages are drawn before both pointwise ones; reordering these loops would
  // change every later value.
  for (const char* stage : {"conv.2", "conv.5"}) {  // depthwise, strided
    make.Weight(sub + stage + ".weight", {ch, 3, 3, 1}, 9);
    make.Small(sub + stage + ".bias", {ch});
  }
  for (const char* stage : {"conv.3", "conv.6"}) {  // pointwise
    make.Weight(sub + stage + ".weight", {ch, 1, 1, ch}, ch);
    make.Small(sub + stage + ".bias", {ch});
  }
  make.Linear(sub + "out", d_model, ch * bands, /*bias=*/true);
}

void AddLstmPredictionTensors(TensorMaker& make, int vocabulary_size, int hidden, int layers) {
  const int hp = hidden;
  // One row more than vocabulary_size, for the blank: 16 tokens give 17 rows.
  make.Weight("decoder.prediction.embed.weight", {vocabulary_size + 1, hp}, 1);
  for (int l = 0; l < layers; ++l) {
    const std::string stem = "decoder.prediction.dec_rnn.lstm." + std::to_string(l);
    // Wx and Wh each stack four gate blocks, 4*hidden rows. Every layer's input width is hidden,
    // the first included.
    make.Weight(stem + ".Wx", {4 * hp, hp}, hp);
    make.Weight(stem + ".Wh", {4 * hp, hp}, hp);
    make.Small(stem + ".bias", {4 * hp});
  }
}

void AddConformerNormAndFeedForwardTensors(TensorMaker& make, const std::string& layer,
                                           int d_model, int ff_width, bool bias) {
  const int d = d_model;
  for (const char* norm :
       {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
    make.Norm(layer + "." + norm, d);
  }
  for (const char* ff : {".feed_forward1", ".feed_forward2"}) {
    make.Linear(layer + ff + ".linear1", ff_width, d, bias);
    make.Linear(layer + ff + ".linear2", d, ff_width, bias);
  }
}

void AddConformerPositionAndConvTensors(TensorMaker& make, const std::string& layer, int d_model,
                                        int n_heads, int conv_kernel) {
  const int d = d_model;
  make.Small(layer + ".self_attn.pos_bias_u", {n_heads, d / n_heads});
  make.Small(layer + ".self_attn.pos_bias_v", {n_heads, d / n_heads});
  // Channels-last [out, k, in] weights with no convolution biases; the depthwise one has a single
  // input channel.
  make.Weight(layer + ".conv.pointwise_conv1.weight", {2 * d, 1, d}, d);
  make.Weight(layer + ".conv.depthwise_conv.weight", {d, conv_kernel, 1}, conv_kernel);
  make.Weight(layer + ".conv.pointwise_conv2.weight", {d, 1, d}, d);
  make.Norm(layer + ".conv.batch_norm", d);
}

}  // namespace test_support
