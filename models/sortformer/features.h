#pragma once

#include <mlx/mlx.h>

#include <cstdint>
#include <vector>

namespace sortformer {

// The six front-end settings; the field names are the "processor_config" keys.
struct ProcessorConfig {
  std::int32_t feature_size = 80;      // mel bands
  std::int32_t sampling_rate = 16000;  // Hz; sets the frequency axis of the filter table
  std::int32_t hop_length = 160;       // samples from one frame start to the next
  std::int32_t n_fft = 512;            // FFT size and frame length
  std::int32_t win_length = 400;       // Hann window length, at most n_fft
  float preemphasis = 0.97f;           // y[i] = x[i] - preemphasis * x[i - 1]
};

// Log-mel features of 16 kHz mono samples: pre-emphasis, n_fft / 2 zeros at both ends, a
// symmetric Hann window centred in the frame, power spectrum, Slaney mel bands, ln(mel + 2^-24).
// No dither, no normalisation. The filter table and window are built once, here; each call only
// builds a lazy graph.
class FeatureExtractor {
 public:
  // Throws std::runtime_error for a non-positive size, rate or hop, a window shorter than two
  // samples, or win_length > n_fft.
  explicit FeatureExtractor(const ProcessorConfig& config);

  // Samples (at least two) -> float32 [1, feature_size, T], T = (n + 2 * (n_fft / 2) - n_fft) /
  // hop_length + 1. Throws std::invalid_argument for fewer than two samples.
  mlx::core::array operator()(const std::vector<float>& samples) const;

  const ProcessorConfig& config() const { return config_; }
  // [n_fft / 2 + 1][feature_size], row-major: row k is FFT bin k, column j is mel band j.
  const std::vector<float>& mel_filters() const { return mel_filters_; }
  // n_fft values.
  const std::vector<float>& window() const { return window_; }

 private:
  ProcessorConfig config_;
  std::vector<float> mel_filters_;
  std::vector<float> window_;
  mlx::core::array mel_filters_array_;  // float32 [n_fft / 2 + 1, feature_size]
  mlx::core::array window_array_;       // float32 [n_fft]
};

// Slaney-scale triangular filters, area-normalised, all in single precision:
// (n_fft / 2 + 1) * n_mels values, row-major [bin][band].
std::vector<float> MelFilterBank(int sampling_rate, int n_fft, int n_mels);

// w[i] = (1 - cos(2 pi i / (length - 1))) / 2: both ends are 0. Length 0 gives no values.
std::vector<float> SymmetricHannWindow(int length);

// The symmetric Hann window of win_length values centred in n_fft values, the odd zero at the
// end; returned as it is when n_fft is not larger.
std::vector<float> CenteredWindow(int win_length, int n_fft);

}  // namespace sortformer
