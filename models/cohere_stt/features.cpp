/*
 * Turns raw 16 kHz samples into the model's input features in three steps: a fixed analysis
 * window, log-mel spectra under that window, then per-band normalisation over time.
 * AnalysisWindow's result is what LogMel takes as `window`, and NormalizeBands takes LogMel's
 * output, so the model calls them in that order.
 */
#include "models/cohere_stt/features.h"

#include <bit>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

// 512 points give 257 frequency bins; at 16 kHz the 400-sample window spans 25 ms and the
// 160-sample hop 10 ms.
constexpr int kFftSize = 512;
constexpr int kWindowLength = 400;
constexpr int kHop = 160;
// Twice the largest single-precision value below the single-precision pi: 6.283185005.
constexpr float kTwoPi = std::bit_cast<float>(0x40C90FDAu);
// 2^-24: silence gives a finite logarithm.
constexpr float kLogGuard = std::bit_cast<float>(0x33800000u);

}  // namespace

mx::array AnalysisWindow() {
  std::vector<float> window(kFftSize, 0.0f);
  // (512 - 400) / 2 = 56, so the window fills indices 56 .. 455 and the rest stays zero.
  const int front = (kFftSize - kWindowLength) / 2;
  for (int n = 0; n < kWindowLength; ++n) {
    // Dividing by 399 rather than 400 makes the angle reach kTwoPi at n = 399, so both ends are
    // zero.
    const float angle = (static_cast<float>(n) * kTwoPi) / static_cast<float>(kWindowLength - 1);
    window[front + n] = 0.5f * (1.0f - std::cos(angle));
  }
  return mx::array(window.data(), {kFftSize}, mx::float32);
}

mx::array LogMel(const std::vector<float>& samples, const mx::array& window,
                 const mx::array& mel_filters) {
  // The padded signal has n + 512 samples as an int extent, so this bound keeps that sum from
  // overflowing.
  if (samples.size() > static_cast<std::size_t>(INT_MAX - kFftSize)) {
    throw std::invalid_argument("audio is too long for one Cohere piece");
  }
  const int n = static_cast<int>(samples.size());
  mx::array x(samples.data(), {n}, mx::float32);
  // The first sample has no predecessor and stays as it is.
  if (n >= 2) {
    // Pre-emphasis: y[t] = x[t] - 0.97 x[t - 1] for t >= 1.
    x = mx::concatenate({mx::slice(x, {0}, {1}),
                         mx::subtract(mx::slice(x, {1}, {n}),
                                      mx::multiply(mx::array(0.97f), mx::slice(x, {0}, {n - 1})))});
  }
  const int pad = kFftSize / 2;
  const mx::array padded =
      mx::concatenate({mx::zeros({pad}, mx::float32), x, mx::zeros({pad}, mx::float32)});
  // For 16000 samples this gives 101 frames; the last starts at 16000 and ends at 16512, exactly
  // the padded length, so the strided view never reads past the buffer.
  const int frames = n / kHop + 1;
  const mx::array framed =
      mx::multiply(mx::as_strided(padded, {frames, kFftSize}, {kHop, 1}, /*offset=*/0), window);
  // The real FFT along each row gives 257 complex bins; squaring the magnitude gives power.
  const mx::array power = mx::square(mx::abs(mx::fft::rfftn(framed, {1})));
  const mx::array mel = mx::log(mx::add(mx::matmul(power, mel_filters), mx::array(kLogGuard)));
  return mx::expand_dims(mx::transpose(mel, {1, 0}), 0);
}

mx::array NormalizeBands(const mx::array& log_mel) {
  const mx::array mean = mx::mean(log_mel, /*axis=*/2, /*keepdims=*/true);
  const mx::array deviation = mx::sqrt(mx::var(log_mel, /*axis=*/2, /*keepdims=*/true, /*ddof=*/0));
  // The epsilon is added to the deviation, so a constant band maps to zeros instead of dividing by
  // zero.
  return mx::divide(mx::subtract(log_mel, mean), mx::add(deviation, mx::array(1e-5f)));
}

}  // namespace cohere_stt
