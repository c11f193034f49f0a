#pragma once

#include <cstddef>

#include "core/transcription_types.h"

namespace qwen3_asr {

// Frame counts are log-mel frames, 0 or more.

// Frames left after the encoder's three stride-2 convolutions: (frames - 1) / 8 + 1, truncated,
// so 0 frames give 1.
int ConvOutputFrames(int frames);

// Audio tokens counted per chunk of 100 frames: 13 per full chunk plus ceil(rest / 8).
int ReferenceTokenCount(int frames);

// Audio tokens by the single-precision formula frames / 100 * 13 + ceil(rest / 8), the last two
// steps fused; more than the reference count once the partial chunk holds 8 frames or more.
int AppTokenCount(int frames);

// ReferenceTokenCount for kReference, AppTokenCount for any other layout.
int TokenCount(int frames, AudioLayout layout);

// True when no sample's magnitude reaches the threshold (NaN never does); true for no samples.
bool PeakIsSilent(const float* samples, std::size_t count, float threshold);

}  // namespace qwen3_asr
