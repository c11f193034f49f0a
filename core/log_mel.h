#pragma once

#include <cstddef>
#include <vector>

#include <mlx/mlx.h>

#include "core/transcription_types.h"

namespace qwen3_asr {

// Slaney-scale, Slaney-normalised triangular mel filters, computed in single precision with one
// rounding per operation in a fixed order: (n_fft/2 + 1) x n_mels values, row k = FFT bin k
// (k·rate/n_fft Hz), column j = band j, the band edges evenly spaced on the mel scale from 0 Hz
// to rate/2. The one builder of every Slaney table; empty when either count is 0 or less.
std::vector<float> BuildSlaneyMelFilterBank(int sampling_rate, int n_fft, int n_mels);

// Slaney-scale, Slaney-normalised mel filters for a 400-point FFT at 16 kHz: 201 x n_mels values,
// row k = FFT bin k (40·k Hz), column j = band j. Built once per band count and cached for the
// life of the process; throws std::length_error for a negative band count.
const std::vector<float>& MelFilterBank(int n_mels);

// The 400-point periodic Hann window, built once.
const std::vector<float>& PeriodicHannWindow();

// Whisper-style log-mel of a whole recording at 16 kHz: float32 [128, frames], lazily built.
// kReference drops the last STFT frame (samples / 160 frames, at least 2); kTavuApp keeps it.
// Throws std::invalid_argument for input beyond 32-bit array extents.
mlx::core::array LogMel(const std::vector<float>& samples, AudioLayout layout);

// The frames of LogMel for `samples` samples, without computing it.
int LogMelFrames(std::size_t samples, AudioLayout layout);

// Whisper's log-mel of samples [n] at 16 kHz (n >= 401), float32 [n / 160, n_mels], lazily
// built: reflect-padded by 200 at both ends, framed every 160 samples, multiplied by `window`
// [400], |rfft|² with the last frame dropped, times the filters [201, n_mels], log10 floored at
// 1e-10, clamped to 8 decades below the maximum and mapped by (L + 4) / 4.
mlx::core::array WhisperLogMel(const mlx::core::array& samples, const mlx::core::array& window,
                               const mlx::core::array& filters);

// Log-mel of one 30-second window: the first min(count, 480000) samples, zero-padded to
// 480000, as float32 [3000, n_mels] (time-major). A negative count reads nothing; 0 bands give an
// empty [3000, 0] array.
mlx::core::array WhisperWindowFeatures(const float* samples, int count, int n_mels);

}  // namespace qwen3_asr
