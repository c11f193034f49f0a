#pragma once

#include <mlx/mlx.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/checkpoint.h"

namespace sensevoice {

// The SenseVoice speech model: a Kaldi-style filter-bank front end, a SAN-M encoder (attention
// whose value path also feeds a depthwise "memory" convolution) and a CTC head. Built once, then
// used only through const operations, each of which builds a lazy float32 graph.
class SenseVoiceModel {
 public:
  // Reads model_dir / "config.json" and continues as the constructor below.
  explicit SenseVoiceModel(const std::filesystem::path& model_dir);
  // Weights from every "*.safetensors" file of model_dir, settings from config, CMVN from
  // model_dir / "am.mvn" when present, else from config's "cmvn_means" and "cmvn_istd". Throws
  // std::runtime_error for a model of another family, unsupported shapes, an embedding or CTC
  // head that does not fit the settings, or unusable CMVN statistics; JSON errors pass through.
  SenseVoiceModel(const nlohmann::json& config, const std::filesystem::path& model_dir);

  // Samples at fs Hz, nominally in [-1, 1] -> float32 [frames, n_mels] natural-log mel
  // energies, frames = (n - window_length) / hop_length + 1 (none below one window).
  mlx::core::array Fbank(const std::vector<float>& samples) const;
  // Samples -> float32 [ceil(frames / lfr_n), input_size]: lfr_m filter-bank frames stacked
  // around every lfr_n-th frame, then (x + cmvn_shift) * cmvn_scale when the model has CMVN.
  mlx::core::array Features(const std::vector<float>& samples) const;

  // Features [T, input_size] -> log-probabilities [T + 4, vocab_size]. Rows 0 to 3 answer the
  // language query (language_query: 0 automatic, or a language's id), the two event and
  // emotion queries and the text-normalisation query (14 with use_itn, else 15); row 4 on the
  // audio frames. With a `cancel` flag every encoder layer is evaluated as it is built and the
  // flag read after it: qwen3_asr::TranscriptionCancelled when it is set.
  mlx::core::array LogProbabilities(const mlx::core::array& features, int language_query,
                                    bool use_itn, const std::atomic<bool>* cancel = nullptr) const;
  // One pre-norm SAN-M layer, tensors under `prefix`: x [1, T, d_in] -> [1, T, output_size];
  // `residual` adds x to the attention output (only possible when d_in is output_size).
  mlx::core::array EncoderLayer(const mlx::core::array& x, const std::string& prefix,
                                bool residual) const;

  // Samples per analysis window and per hop: fs * milliseconds / 1000, truncated.
  int window_length() const;
  int hop_length() const;
  // The smallest power of two not below window_length (512 for 400).
  int n_fft() const { return n_fft_; }

  int vocab_size = 0;
  int input_size = 0;   // width of one stacked feature frame, lfr_m * n_mels
  int output_size = 0;  // model width
  int attention_heads = 0;
  int linear_units = 0;  // kept only; the feed-forward width is the weights'
  int num_blocks = 0;    // "encoders0" and num_blocks - 1 "encoders" layers
  int tp_blocks = 0;     // "tp_encoders" layers after "after_norm"
  int kernel_size = 0;   // memory-block kernel, in frames
  int sanm_shift = 0;    // frames the memory window moves towards the past
  int fs = 0;            // sample rate, Hz
  int n_mels = 0;
  int frame_length_ms = 0;
  int frame_shift_ms = 0;
  int lfr_m = 0;  // filter-bank frames stacked into one feature frame
  int lfr_n = 0;  // filter-bank frames from one feature frame to the next
  qwen3_asr::Checkpoint checkpoint;
  std::vector<float> window;                   // Hamming window, window_length values
  mlx::core::array mel_filters;                // float32 [n_fft / 2 + 1, n_mels], evaluated
  std::optional<mlx::core::array> cmvn_shift;  // float32 [input_size], added first
  std::optional<mlx::core::array> cmvn_scale;  // float32 [input_size], multiplies after

 private:
  int n_fft_ = 0;
};

// w[i] = 0.54 - 0.46 cos(2 pi i / (length - 1)) in single precision; length >= 2.
std::vector<float> HammingWindow(int length);

// Triangular filters whose edges are evenly spaced on the mel scale 2595 log10(1 + f / 700) from
// 20 Hz to fs / 2, linear in hertz, without area normalisation, in single precision:
// (n_fft / 2 + 1) * n_mels values, row-major [bin][band].
std::vector<float> KaldiMelFilterBank(int fs, int n_fft, int n_mels);

}  // namespace sensevoice
