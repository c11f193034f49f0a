#pragma once

#include <mlx/mlx.h>

#include <vector>

namespace cohere_stt {

// The analysis window, float32 [512]: a symmetric 400-point Hann window (both ends 0) centred
// in 512 points, computed in single precision.
mlx::core::array AnalysisWindow();

// Log-mel of 16 kHz samples before normalisation, lazy float32 [1, bands, F] with
// F = samples / 160 + 1: pre-emphasis 0.97 (from two samples on), 256 zeros at both ends,
// 512-point frames every 160 samples under `window` [512], power spectrum [F, 257] times
// `mel_filters` [257, bands], ln(x + 2^-24). Throws std::invalid_argument for more samples than
// a 32-bit extent holds.
mlx::core::array LogMel(const std::vector<float>& samples, const mlx::core::array& window,
                        const mlx::core::array& mel_filters);

// Each band of [1, bands, F] minus its mean over time, divided by its population standard
// deviation plus 1e-5.
mlx::core::array NormalizeBands(const mlx::core::array& log_mel);

}  // namespace cohere_stt
