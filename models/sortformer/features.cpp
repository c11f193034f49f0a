/*
 * Turns mono float samples into a lazy log-mel graph. The constructor validates the processor
 * settings and builds the Slaney filter table and the centred Hann window once, both as vectors
 * and as float32 MLX arrays. Each call then pre-emphasises, pads n_fft / 2 zeros at each end, cuts
 * overlapping frames by striding, windows them, takes the power spectrum, applies the filters and
 * takes the logarithm, without evaluating anything.
 */
#include "models/sortformer/features.h"

#include <bit>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/log_mel.h"

namespace sortformer {
namespace {

namespace mx = mlx::core;

// The floor added before the logarithm, 2^-24, so that silence gives a finite value.
constexpr float kLogGuard = std::bit_cast<float>(0x33800000u);

void RequirePositive(int value, const char* name) {
  if (value <= 0) throw std::runtime_error(std::string("Sortformer ") + name + " must be positive");
}

}  // namespace

std::vector<float> MelFilterBank(int sampling_rate, int n_fft, int n_mels) {
  // Zero mel bands pass this check and give an empty table; only negative counts are refused.
  if (sampling_rate <= 0 || n_fft <= 0 || n_mels < 0) {
    throw std::invalid_argument("mel filter bank needs a positive rate and FFT size");
  }
  return qwen3_asr::BuildSlaneyMelFilterBank(sampling_rate, n_fft, n_mels);
}

std::vector<float> SymmetricHannWindow(int length) {
  if (length < 0) throw std::invalid_argument("window length must not be negative");
  // pi rounded toward zero, as the window has always been computed.
  const float pi = std::nextafter(3.1415927f, 0.0f);
  const float two_pi = pi + pi;
  std::vector<float> window(length);
  for (int i = 0; i < length; ++i) {
    // Length 1 would divide by zero here, which is why the constructor demands win_length of at
    // least 2.
    const float angle = (two_pi * static_cast<float>(i)) / static_cast<float>(length - 1);
    window[i] = (1.0f - std::cos(angle)) * 0.5f;
  }
  return window;
}

std::vector<float> CenteredWindow(int win_length, int n_fft) {
  std::vector<float> hann = SymmetricHannWindow(win_length);
  if (n_fft <= win_length) return hann;
  std::vector<float> window(n_fft, 0.0f);
  // For n_fft 512 and win_length 400, front = 56, so 56 zeros lead and 56 trail; with an odd
  // difference the extra zero falls at the end.
  const int front = (n_fft - win_length) / 2;
  std::copy(hann.begin(), hann.end(), window.begin() + front);
  return window;
}

FeatureExtractor::FeatureExtractor(const ProcessorConfig& config)
    : config_(config), mel_filters_array_(0.0f), window_array_(0.0f) {
  RequirePositive(config.feature_size, "feature_size");
  RequirePositive(config.sampling_rate, "sampling_rate");
  RequirePositive(config.hop_length, "hop_length");
  RequirePositive(config.n_fft, "n_fft");
  // A one-sample symmetric window divides 0 by 0.
  if (config.win_length < 2) throw std::runtime_error("Sortformer win_length must be at least 2");
  mel_filters_ = MelFilterBank(config.sampling_rate, config.n_fft, config.feature_size);
  window_ = CenteredWindow(config.win_length, config.n_fft);
  mel_filters_array_ =
      mx::array(mel_filters_.data(), {config.n_fft / 2 + 1, config.feature_size}, mx::float32);
  window_array_ = mx::array(window_.data(), {static_cast<int>(window_.size())}, mx::float32);
  // CenteredWindow returns a longer window unpadded, so this throw is what keeps window_array_ the
  // length of one frame.
  if (config.win_length > config.n_fft) {
    throw std::runtime_error("Sortformer win_length must not exceed n_fft");
  }
}

mx::array FeatureExtractor::operator()(const std::vector<float>& samples) const {
  if (samples.size() < 2) throw std::invalid_argument("Sortformer needs at least two samples");
  const int pad = config_.n_fft / 2;
  // Keeps n + 2 * pad, the padded length below, within int.
  if (samples.size() > static_cast<std::size_t>(INT_MAX - 2 * pad)) {
    throw std::invalid_argument("Sortformer input is too long");
  }
  const int n = static_cast<int>(samples.size());
  mx::array x(samples.data(), {1, n}, mx::float32);

  // The first sample is kept as it is; each later sample subtracts preemphasis times its
  // predecessor.
  mx::array emphasised = mx::concatenate(
      {mx::slice(x, {0, 0}, {1, 1}),
       mx::subtract(mx::slice(x, {0, 1}, {1, n}), mx::multiply(mx::array(config_.preemphasis),
                                                               mx::slice(x, {0, 0}, {1, n - 1})))},
      /*axis=*/1);
  emphasised = mx::reshape(emphasised, {n});

  mx::array padded = mx::concatenate(
      {mx::zeros({pad}, mx::float32), emphasised, mx::zeros({pad}, mx::float32)}, /*axis=*/0);
  const int length = n + 2 * pad;
  // For 16000 samples, n_fft 512 and hop 160: pad 256, length 16512, frames = 16000 / 160 + 1 =
  // 101.
  const int frames = (length - config_.n_fft) / config_.hop_length + 1;
  mx::array framed = mx::as_strided(padded, {frames, config_.n_fft}, {config_.hop_length, 1},
                                    /*offset=*/0);
  framed = mx::multiply(framed, window_array_);

  // A real FFT along each frame gives n_fft / 2 + 1 bins, matching the rows of the filter table.
  mx::array power = mx::square(mx::abs(mx::fft::rfftn(framed, {1})));
  mx::array mel = mx::matmul(power, mel_filters_array_);
  mx::array log_mel = mx::log(mx::add(mel, mx::array(kLogGuard)));
  // Transposed to [feature_size, frames]; stacking one array adds the batch axis of [1,
  // feature_size, T].
  return mx::stack({mx::transpose(log_mel, {1, 0})});
}

}  // namespace sortformer
