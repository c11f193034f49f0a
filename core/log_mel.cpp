#include "core/log_mel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qwen3_asr {
namespace {

namespace mx = mlx::core;

constexpr int kFftSize = 400;
constexpr int kHop = 160;
constexpr int kPad = kFftSize / 2;
constexpr int kBins = kFftSize / 2 + 1;
constexpr int kLogMelBands = 128;
constexpr int kWindowSamples = 480000;  // 30 s at 16 kHz
constexpr int kWindowFrames = kWindowSamples / kHop;

// The Slaney scale in single precision: linear (200/3 Hz per mel) below 1000 Hz, logarithmic
// (ln(6.4)/27 per mel) above. The break is the mel of 1000 Hz, the float just above 15. For 16 kHz
// the top edge, the mel of 8000 Hz, comes out as the float 45.245644.
constexpr float kBreakMel = 15.000001f;
constexpr float kLinearHzPerMel = 66.666664f;
constexpr float kLogStep = 0.068751775f;
constexpr float kBreakHz = 1000.0f;
constexpr float kPowerFloor = 1e-10f;

float HzToMel(float hz) {
  if (hz < kBreakHz) return hz / kLinearHzPerMel;
  return std::log(hz / kBreakHz) / kLogStep + kBreakMel;
}

float MelToHz(float mel) {
  if (mel < kBreakMel) return mel * kLinearHzPerMel;
  return std::exp((mel - kBreakMel) * kLogStep) * kBreakHz;
}

// π rounded toward zero (3.1415925), one float below the nearest float to π.
float WindowPi() { return std::nextafter(3.1415927f, 0.0f); }

std::vector<float> BuildPeriodicHannWindow() {
  const float two_pi = WindowPi() + WindowPi();
  std::vector<float> window(kFftSize);
  for (int i = 0; i < kFftSize; ++i) {
    window[i] =
        (1.0f - std::cos((static_cast<float>(i) * two_pi) / static_cast<float>(kFftSize))) * 0.5f;
  }
  return window;
}

// |STFT|² of x [n] (n >= 400): reflect-padded by 200 at both ends without repeating the edge
// sample, framed every 160 samples as a strided view, windowed and transformed. [n / 160 + 1, 201].
mx::array PowerSpectrum(const mx::array& x, const mx::array& window) {
  const int n = x.shape(0);
  const auto left = mx::slice(x, {kPad}, {0}, {-1});
  const auto right = mx::slice(x, {n - 2}, {n - 2 - kPad}, {-1});
  const auto padded = mx::concatenate({left, x, right});
  const int frames = n / kHop + 1;
  const auto framed = mx::as_strided(padded, {frames, kFftSize}, {kHop, 1}, /*offset=*/0);
  const auto spectrum = mx::fft::rfftn(framed * window, {1});
  return mx::square(mx::abs(spectrum));
}

// log10 of the mel energies floored at 1e-10, clamped to 8 decades below their overall maximum
// and mapped by (L + 4) / 4.
mx::array CompressLogMel(const mx::array& mel) {
  auto log_mel = mx::log10(mx::maximum(mel, mx::array(kPowerFloor)));
  const auto peak = mx::max(log_mel);
  log_mel = mx::maximum(log_mel, peak - mx::array(8.0f));
  return (log_mel + mx::array(4.0f)) / mx::array(4.0f);
}

mx::array TableArray(const std::vector<float>& table, int n_mels) {
  return mx::array(table.data(), {kBins, n_mels}, mx::float32);
}

// The samples as float32 [n]; shorter input is zero-padded to one FFT length so that the
// reflect padding has samples to mirror.
mx::array SamplesArray(const std::vector<float>& samples) {
  // Array extents are 32-bit; longer input (over 37 hours) cannot be framed.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 2 * kPad) {
    throw std::invalid_argument(
        "audio too long for log-mel features: " + std::to_string(samples.size()) + " samples");
  }
  if (samples.size() >= static_cast<std::size_t>(kFftSize)) {
    return mx::array(samples.data(), {static_cast<int>(samples.size())}, mx::float32);
  }
  std::vector<float> padded(samples);
  padded.resize(kFftSize, 0.0f);
  return mx::array(padded.data(), {kFftSize}, mx::float32);
}

}  // namespace

// The file is built without contraction into fused multiply-adds, so every build gives the same
// bits.
std::vector<float> BuildSlaneyMelFilterBank(int sampling_rate, int n_fft, int n_mels) {
  const long long bins = static_cast<long long>(n_fft) / 2 + 1;
  if (bins <= 0 || n_mels <= 0) return {};
  const auto bands = static_cast<std::size_t>(n_mels);
  const auto rate = static_cast<float>(sampling_rate);
  const float top_mel = HzToMel(rate / 2.0f);
  std::vector<float> edges_hz(bands + 2);
  const auto divisor = static_cast<float>(static_cast<long long>(n_mels) + 1);
  for (std::size_t i = 0; i < edges_hz.size(); ++i) {
    edges_hz[i] = MelToHz((static_cast<float>(i) * top_mel) / divisor);
  }
  std::vector<float> table(static_cast<std::size_t>(bins) * bands, 0.0f);
  for (std::size_t j = 0; j < bands; ++j) {
    const float lower = edges_hz[j];
    const float centre = edges_hz[j + 1];
    const float upper = edges_hz[j + 2];
    const float scale = 2.0f / (upper - lower);
    for (long long k = 0; k < bins; ++k) {
      const float f = (static_cast<float>(k) * rate) / static_cast<float>(n_fft);
      float weight = 0.0f;
      if (lower <= f && f < centre) {
        weight = scale * ((f - lower) / (centre - lower));
      } else if (centre <= f && f <= upper) {
        weight = scale * ((upper - f) / (upper - centre));
      }
      table[static_cast<std::size_t>(k) * bands + j] = weight;
    }
  }
  return table;
}

const std::vector<float>& MelFilterBank(int n_mels) {
  static std::mutex mutex;
  static std::map<int, std::vector<float>> tables;
  std::lock_guard<std::mutex> lock(mutex);
  if (n_mels < 0) {
    throw std::length_error("mel band count must be 0 or more, got " + std::to_string(n_mels));
  }
  auto found = tables.find(n_mels);
  if (found == tables.end())
    found = tables.emplace(n_mels, BuildSlaneyMelFilterBank(16000, kFftSize, n_mels)).first;
  return found->second;
}

const std::vector<float>& PeriodicHannWindow() {
  static const std::vector<float> window = BuildPeriodicHannWindow();
  return window;
}

mx::array LogMel(const std::vector<float>& samples, AudioLayout layout) {
  const auto x = SamplesArray(samples);
  const std::vector<float>& window = PeriodicHannWindow();
  auto power = PowerSpectrum(x, mx::array(window.begin(), {kFftSize}, mx::float32));
  if (layout == AudioLayout::kReference) {
    const int frames = power.shape(0);
    power = mx::slice(power, {0, 0}, {frames - 1, kBins});
  }
  const auto mel = mx::matmul(power, TableArray(MelFilterBank(kLogMelBands), kLogMelBands));
  return mx::transpose(CompressLogMel(mel));
}

int LogMelFrames(std::size_t samples, AudioLayout layout) {
  // Short input is zero-filled to one window; PowerSpectrum frames every hop from the start.
  const std::size_t framed = std::max(samples, static_cast<std::size_t>(kFftSize));
  const auto frames = static_cast<int>(std::min<std::size_t>(
      framed / kHop + 1, static_cast<std::size_t>(std::numeric_limits<int>::max())));
  return layout == AudioLayout::kReference ? frames - 1 : frames;
}

mx::array WhisperLogMel(const mx::array& samples, const mx::array& window,
                        const mx::array& filters) {
  auto power = PowerSpectrum(samples, mx::expand_dims(window, 0));
  const int frames = power.shape(0) - 1;
  power = mx::slice(power, {0, 0}, {frames, kBins});
  const auto mel = mx::matmul(mx::transpose(filters), mx::transpose(power));
  return mx::transpose(CompressLogMel(mel));
}

mx::array WhisperWindowFeatures(const float* samples, int count, int n_mels) {
  const std::vector<float>& table = MelFilterBank(n_mels);
  // Without bands there is no maximum to clamp to; the result is simply empty.
  if (n_mels == 0) return mx::zeros({kWindowFrames, 0}, mx::float32);
  std::vector<float> buffer(kWindowSamples, 0.0f);
  const int used = std::clamp(count, 0, kWindowSamples);
  if (used > 0) std::copy(samples, samples + used, buffer.begin());
  const auto x = mx::array(buffer.begin(), {kWindowSamples}, mx::float32);

  const auto r = mx::arange(0.0, static_cast<double>(kFftSize), mx::float32);
  const auto two_pi = mx::array(WindowPi() + WindowPi());
  const auto window =
      mx::array(0.5f) *
      (mx::array(1.0f) - mx::cos((two_pi * r) / mx::array(static_cast<float>(kFftSize))));
  return WhisperLogMel(x, window, TableArray(table, n_mels));
}

}  // namespace qwen3_asr
