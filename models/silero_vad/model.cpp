#include "models/silero_vad/model.h"

#include <vector>

#include "core/layers.h"

namespace silero_vad {

namespace mx = mlx::core;

namespace {

// x [B, frames, C] -> [B, out frames, width * C]: row t holds the input frames
// t * stride + j (j < width) of the zero-padded input, tap after tap.
mx::array Unfold(const mx::array& x, int width, int stride, int padding) {
  auto padded = padding > 0 ? mx::pad(x, /*axes=*/{1}, /*low_pad_size=*/{padding},
                                      /*high_pad_size=*/{padding}, mx::array(0.0f, x.dtype()))
                            : x;
  const int batch = x.shape(0);
  const int channels = x.shape(2);
  const int frames = (x.shape(1) + 2 * padding - width) / stride + 1;
  std::vector<int> taps;
  taps.reserve(static_cast<std::size_t>(frames) * width);
  for (int t = 0; t < frames; ++t) {
    for (int j = 0; j < width; ++j) taps.push_back(t * stride + j);
  }
  const mx::array indices(taps.begin(), {frames * width}, mx::int32);
  return mx::reshape(mx::take(padded, indices, /*axis=*/1), {batch, frames, width * channels});
}

// rows [B, M, K] times matrix [K, N], one product per window: [B, M, N].
mx::array PerWindowProduct(const mx::array& rows, const mx::array& matrix) {
  return mx::matmul(rows,
                    mx::broadcast_to(matrix, {rows.shape(0), matrix.shape(0), matrix.shape(1)}));
}

}  // namespace

mx::array Conv1d(const mx::array& x, const ConvWeights& layer, int stride, int padding) {
  auto y = PerWindowProduct(Unfold(x, layer.width, stride, padding), layer.matrix);
  return layer.bias ? mx::add(y, *layer.bias) : y;
}

mx::array GateInputs(const Weights& weights, const Config& config, const mx::array& windows) {
  auto x = windows;
  const int samples = windows.shape(-1);
  if (config.pad > 0) {
    // A reflection about the last sample, which itself is not repeated: x[N-2], x[N-3], ...
    const auto indices = mx::arange(samples - 2, samples - 2 - config.pad, -1, mx::int32);
    x = mx::concatenate({x, mx::take(x, indices, -1)}, -1);
  }
  x = mx::expand_dims(x, -1);

  // The STFT is a strided convolution with a learned kernel: cutoff real parts, then cutoff
  // imaginary parts, per frame.
  const auto spectrum = Conv1d(x, weights.stft_conv, config.hop_length, /*padding=*/0);
  const int batch = spectrum.shape(0);
  const int frames = spectrum.shape(1);
  const auto real = mx::slice(spectrum, {0, 0, 0}, {batch, frames, config.cutoff});
  const auto imaginary =
      mx::slice(spectrum, {0, 0, config.cutoff}, {batch, frames, 2 * config.cutoff});
  x = mx::sqrt(mx::add(mx::multiply(real, real), mx::multiply(imaginary, imaginary)));

  x = qwen3_asr::Relu(Conv1d(x, weights.conv1, /*stride=*/1, /*padding=*/1));
  x = qwen3_asr::Relu(Conv1d(x, weights.conv2, /*stride=*/2, /*padding=*/1));
  x = qwen3_asr::Relu(Conv1d(x, weights.conv3, /*stride=*/2, /*padding=*/1));
  x = qwen3_asr::Relu(Conv1d(x, weights.conv4, /*stride=*/1, /*padding=*/1));
  return mx::add(PerWindowProduct(x, weights.lstm_wx_t), weights.lstm_bias);
}

mx::array RunLstm(const Weights& weights, const mx::array& gate_inputs,
                  std::optional<qwen3_asr::LstmCell>& cell) {
  const int batch = gate_inputs.shape(0);
  const int frames = gate_inputs.shape(1);
  const int steps = batch * frames;
  // One split into [1, 4H] rows, in time order, instead of a slice per step.
  const auto rows = mx::split(mx::reshape(gate_inputs, {steps, gate_inputs.shape(2)}), steps, 0);
  std::vector<mx::array> outputs;
  outputs.reserve(static_cast<std::size_t>(steps));
  for (const auto& row : rows) {
    cell = qwen3_asr::LstmStep(row, cell, weights.lstm_wh);
    outputs.push_back(cell->h);
  }
  const int hidden = weights.lstm_wh.shape(1);
  return mx::reshape(mx::concatenate(outputs, 0), {batch, frames, hidden});
}

mx::array Probabilities(const Weights& weights, const mx::array& hidden) {
  const auto logits =
      Conv1d(qwen3_asr::Relu(hidden), weights.final_conv, /*stride=*/1, /*padding=*/0);
  return mx::mean(mx::sigmoid(mx::squeeze(logits, -1)), /*axis=*/1);
}

}  // namespace silero_vad
