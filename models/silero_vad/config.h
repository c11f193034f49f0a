#pragma once

#include <cstdint>
#include <filesystem>

#include "models/silero_vad/timestamps.h"

namespace silero_vad {

inline constexpr int kSampleRate = 16000;
// Each probability covers one chunk of 512 new samples (32 ms), seen after the 64 samples
// before it: a window of 576 samples.
inline constexpr int kChunkSamples = 512;
inline constexpr int kContextSamples = 64;
inline constexpr int kWindowSamples = kContextSamples + kChunkSamples;

// The 16 kHz branch geometry and the default timestamp options of a model directory.
struct Config {
  std::int32_t filter_length = 256;  // kept for reference; the STFT width is the tensor's
  std::int32_t hop_length = 128;     // stride of the STFT convolution, in samples
  std::int32_t pad = 64;             // samples reflected on the right of each window; <= 0: none
  std::int32_t cutoff = 129;  // frequency bins: the STFT yields cutoff real + cutoff imaginary
  TimestampOptions default_timestamp_options;
};

// Reads dir/config.json: its "branch_16k" object must say 16000 Hz, 512-sample chunks and 64
// samples of context and give the four geometry values; the optional top-level "threshold",
// "min_speech_duration_ms", "min_silence_duration_ms" and "speech_pad_ms" override the built-in
// timestamp defaults. Throws std::runtime_error for an unreadable file, an unsupported branch or
// a value the model cannot run with; JSON syntax and type errors pass through.
Config ReadConfig(const std::filesystem::path& dir);

}  // namespace silero_vad
