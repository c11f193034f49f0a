#pragma once

#include <mlx/mlx.h>

#include <optional>

#include "core/layers.h"
#include "models/silero_vad/config.h"
#include "models/silero_vad/loader.h"

namespace silero_vad {

// Every product of the network is a batched matrix product with one matrix per window, [B, M, K]
// by [K, N] for each of the B windows, so the matrix library sees the same M, N and K for a
// window whether it runs alone or among others: a block of chunks gives bit for bit the
// probabilities of the same chunks fed one by one.

// A one-dimensional convolution of x [B, frames, in], plus the bias when the layer has one: the
// taps of each output frame gathered into one row, then one product per window.
// [B, out frames, out].
mlx::core::array Conv1d(const mlx::core::array& x, const ConvWeights& layer, int stride,
                        int padding);

// The LSTM's input projection, bias included, for B windows [B, 576] (64 samples of context,
// then the chunk): reflected pad, STFT magnitude, the four encoder convolutions and one
// multiply-add over all frames. [B, T, 4H].
mlx::core::array GateInputs(const Weights& weights, const Config& config,
                            const mlx::core::array& windows);

// Runs the LSTM over the frames of every window in order, window after window, continuing
// `cell` (none: zero state) and leaving the last state in it. [B, T, 4H] -> [B, T, H].
mlx::core::array RunLstm(const Weights& weights, const mlx::core::array& gate_inputs,
                         std::optional<qwen3_asr::LstmCell>& cell);

// The speech probability of each window from its LSTM outputs [B, T, H]: ReLU, the output
// convolution, sigmoid and the mean over frames. [B].
mlx::core::array Probabilities(const Weights& weights, const mlx::core::array& hidden);

}  // namespace silero_vad
