// The Kaldi-style filter-bank front end: the tables built at load and the per-call graph.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "models/sensevoice/model.h"

namespace sensevoice {
namespace {

namespace mx = mlx::core;

constexpr float kTwoPi = 6.2831855f;
// 2595 log10(1 + 20 / 700), the lowest band edge (20 Hz), as single precision yields it.
constexpr float kMelLow = 31.748478f;
constexpr float kPreemphasis = 0.97f;
constexpr float kEnergyFloor = 1e-10f;

}  // namespace

std::vector<float> HammingWindow(int length) {
  std::vector<float> window(static_cast<std::size_t>(length));
  const auto last = static_cast<float>(length - 1);
  for (int i = 0; i < length; ++i) {
    // Dividing by length - 1 makes the window symmetric: both ends equal 0.08.
    window[i] = 0.54f - 0.46f * std::cos(kTwoPi * static_cast<float>(i) / last);
  }
  return window;
}

// Builds n_mels triangles evenly spaced in mel from 20 Hz to half of fs, stored row-major as
// [n_fft / 2 + 1, n_mels], so a power spectrum times the bank gives band energies. For fs 16000
// and n_fft 512, bin k lies at 31.25 k Hz.
std::vector<float> KaldiMelFilterBank(int fs, int n_fft, int n_mels) {
  const float mel_high = 2595.0f * std::log10(1.0f + (static_cast<float>(fs) * 0.5f) / 700.0f);
  std::vector<float> edges(static_cast<std::size_t>(n_mels) + 2);
  for (int j = 0; j < n_mels + 2; ++j) {
    const float mel =
        kMelLow + (mel_high - kMelLow) * static_cast<float>(j) / static_cast<float>(n_mels + 1);
    edges[j] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
  }
  const int bins = n_fft / 2 + 1;
  std::vector<float> bank(static_cast<std::size_t>(bins) * n_mels, 0.0f);
  for (int k = 0; k < bins; ++k) {
    const float f = static_cast<float>(fs) * static_cast<float>(k) / static_cast<float>(n_fft);
    for (int m = 0; m < n_mels; ++m) {
      const float lower = edges[m];
      const float centre = edges[m + 1];
      const float upper = edges[m + 2];
      float weight = 0.0f;
      // The rising side is half-open and the falling side closed, so a bin exactly at a centre
      // gets weight 1.
      if (lower <= f && f < centre) {
        weight = (f - lower) / (centre - lower);
      } else if (centre <= f && f <= upper) {
        weight = (upper - f) / (upper - centre);
      }
      bank[static_cast<std::size_t>(k) * n_mels + m] = weight;
    }
  }
  return bank;
}

mx::array SenseVoiceModel::Fbank(const std::vector<float>& samples) const {
  const int window_samples = window_length();
  const auto n = static_cast<std::int64_t>(samples.size());
  // Fewer samples than one window give zero frames rather than a padded one.
  if (n < window_samples) return mx::zeros({0, n_mels}, mx::float32);

  // Kaldi works on 16-bit sample values.
  const mx::array x = mx::multiply(mx::array(samples.data(), {static_cast<int>(n)}, mx::float32),
                                   mx::array(32768.0f));
  const int hop = hop_length();
  // For example, 16000 samples with a 400-sample window and a 160-sample hop give 15600 / 160 = 97
  // (integer division), plus 1, so 98 frames.
  const int frames = static_cast<int>((n - window_samples) / hop + 1);
  // Row i is a view starting at sample i * hop; the rows overlap.
  mx::array framed = mx::as_strided(x, {frames, window_samples}, {hop, 1}, 0);
  // Each frame's own mean is removed before pre-emphasis.
  framed = mx::subtract(framed, mx::mean(framed, /*axis=*/1, /*keepdims=*/true));
  // Pre-emphasis stays inside the frame: its first sample is weighed against itself.
  const mx::array first = mx::slice(framed, {0, 0}, {frames, 1});
  const mx::array previous = mx::slice(framed, {0, 0}, {frames, window_samples - 1});
  const mx::array rest = mx::slice(framed, {0, 1}, {frames, window_samples});
  const mx::array weight = mx::array(kPreemphasis);
  // The first sample thus becomes 0.03 times itself.
  framed = mx::concatenate({mx::subtract(first, mx::multiply(weight, first)),
                            mx::subtract(rest, mx::multiply(weight, previous))},
                           /*axis=*/1);
  framed = mx::multiply(framed, mx::array(window.data(), {window_samples}, mx::float32));
  if (n_fft() > window_samples) {
    // Zeros pad the frame up to the power-of-two FFT size.
    framed = mx::pad(framed, {{0, 0}, {0, n_fft() - window_samples}});
  }
  const mx::array power = mx::square(mx::abs(mx::fft::rfft(framed, n_fft(), /*axis=*/1)));
  const mx::array mel = mx::matmul(power, mel_filters);
  // The floor keeps silent bands out of log(0).
  return mx::log(mx::maximum(mel, mx::array(kEnergyFloor)));
}

mx::array SenseVoiceModel::Features(const std::vector<float>& samples) const {
  const mx::array fbank = Fbank(samples);
  const int frames = fbank.shape(0);
  // Ceiling division: 98 frames with lfr_n 6 give 17 stacked frames.
  const int stacked = (frames + lfr_n - 1) / lfr_n;
  if (stacked == 0) return mx::zeros({0, input_size}, mx::float32);

  // Output frame i stacks the lfr_m frames centred on frame i * lfr_n; the edges repeat the
  // first and the last frame.
  std::vector<std::int32_t> rows;
  rows.reserve(static_cast<std::size_t>(stacked) * lfr_m);
  // For example, with lfr_m 7, back is 3, so output i gathers rows 6i - 3 to 6i + 3 (for lfr_n 6).
  // Clamping repeats frame 0 three times in the first output.
  const std::int64_t back = (lfr_m - 1) / 2;
  for (std::int64_t i = 0; i < stacked; ++i) {
    for (std::int64_t j = 0; j < lfr_m; ++j) {
      const std::int64_t row = i * lfr_n + j - back;
      rows.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(row, 0, frames - 1)));
    }
  }
  const mx::array index(rows.data(), {static_cast<int>(rows.size())}, mx::int32);
  // The lfr_m gathered rows of n_mels each flatten to input_size, which the loader requires to
  // equal lfr_m * n_mels.
  mx::array features = mx::reshape(mx::take(fbank, index, /*axis=*/0), {stacked, input_size});
  if (cmvn_shift && cmvn_scale) {
    // Normalisation is (x + shift) * scale, applied only when both statistics were loaded.
    features = mx::multiply(mx::add(features, *cmvn_shift), *cmvn_scale);
  }
  return features;
}

}  // namespace sensevoice
