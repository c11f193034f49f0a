#pragma once

#include <mlx/mlx.h>

#include <optional>
#include <utility>
#include <vector>

#include "models/silero_vad/config.h"
#include "models/silero_vad/loader.h"

namespace silero_vad {

// The forward pass is one array operation (NetworkOperation): a primitive of our own whose
// work, RunNetwork, runs in plain loops and float32 products on the stream's worker (and the
// thread pool), reading the windows, the state and the evaluated weights in place. A chunk's
// work is a few small products: built from the library's own operations, each chunk paid for
// some seventy of them, which was most of a streamed chunk's time.

// A one-dimensional convolution as one product per window: the taps of each output frame
// gathered into one row of width * in values (frames outside the input read as zeros), times the
// [width * in, out] matrix, plus the bias.
struct Layer {
  const float* matrix = nullptr;
  const float* bias = nullptr;  // [out]; null: none
  int width = 1;
  int in = 1;
  int out = 1;
  int stride = 1;
  int padding = 0;

  int Frames(int frames) const { return (frames + 2 * padding - width) / stride + 1; }
};

// Views of a Weights' arrays and the geometry. The views stay valid while any copy of those
// arrays lives (copies share their data).
struct Network {
  int pad = 0;  // samples reflected on the right of each window; 0: none
  int cutoff = 1;
  Layer stft;  // one input channel, stride hop_length, no bias
  Layer encoder[4];
  const float* wx_t = nullptr;       // [channels of conv4, 4H]
  const float* wh = nullptr;         // [4H, H]
  const float* lstm_bias = nullptr;  // [4H]
  int hidden = 0;                    // H
  int frames = 0;                    // LSTM frames per window
  Layer output;                      // H channels to 1
};

// `weights` must be evaluated (SileroVAD evaluates them when it loads).
Network BindNetwork(const Weights& weights, const Config& config);

// Every array BindNetwork views.
std::vector<mlx::core::array> NetworkArrays(const Weights& weights);

// The speech probability of each of `count` windows [count, 576] (the 64 samples before a chunk,
// then the chunk) into probabilities [count]. The LSTM runs on from (h, c) [H] when `state`
// holds, from zero otherwise, window after window, and leaves its last state in (h, c).
//
// The windows' encoders (reflected pad, STFT magnitude, the four convolutions with ReLU and the
// LSTM's input projection) run in parallel on the thread pool; the LSTM and the output layer
// (ReLU, convolution, sigmoid, mean over frames) then go window after window. Every product is
// one per window with the same M, N and K whether the window runs alone or among others, so a
// block of chunks gives bit for bit the probabilities of the same chunks fed one by one. The
// arithmetic is the array library's: its sigmoid and exponential, no fused multiply-adds.
void RunNetwork(const Network& net, const float* windows, int count, bool state, float* h,
                float* c, float* probabilities);

// RunNetwork as one array operation on the default stream, unevaluated: {probabilities [count],
// h [1, H], c [1, H]} of `windows` [count, 576] float32. The LSTM runs on from `state` (h and c,
// each [1, H] of any floating type, evaluated or not) when given, from zero otherwise. `arrays`
// are the NetworkArrays of the weights `net` views: the operation's inputs, so that its graph
// holds what the views point into.
std::vector<mlx::core::array> NetworkOperation(
    const Network& net, const std::vector<mlx::core::array>& arrays,
    const mlx::core::array& windows,
    const std::optional<std::pair<mlx::core::array, mlx::core::array>>& state);

}  // namespace silero_vad
