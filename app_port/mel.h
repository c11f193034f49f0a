#pragma once

#include <vector>

namespace app_port {

// Slaney-scale, Slaney-normalised mel filters at 16 kHz, band edges from 0 to 8000 Hz, computed in
// single precision: (n_fft/2 + 1) x n_mels row-major, the weight of FFT bin k (k·16000/n_fft Hz)
// for band m at k * n_mels + m. Empty when n_mels or n_fft/2 + 1 is 0 or less. At n_fft 400 the
// table is bit for bit qwen3_asr::MelFilterBank(n_mels).
std::vector<float> SlaneyMelFilterBank(int n_fft, int n_mels);

}  // namespace app_port
