#include "core/audio_tokens.h"

#include <cmath>

// Built with -ffp-contract=off: the counts must round exactly where written, so the only fused
// multiply-add is the explicit std::fma.

namespace qwen3_asr {
namespace {

constexpr int kChunkFrames = 100;
constexpr int kTokensPerChunk = 13;

// Division rounding toward minus infinity, for a positive divisor.
int FloorDiv(int value, int divisor) {
  const int quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// Tokens of a partial chunk of `rest` frames (0 to 99): three halvings, each rounding up, with
// 0 for an empty rest; equal to ceil(rest / 8).
int Tail(int rest) {
  const int t1 = FloorDiv(rest - 1, 2);
  const int t2 = FloorDiv(t1, 2);
  return FloorDiv(t2, 2) + 1;
}

}  // namespace

int ConvOutputFrames(int frames) { return (frames - 1) / 8 + 1; }

int ReferenceTokenCount(int frames) {
  return kTokensPerChunk * (frames / kChunkFrames) + Tail(frames % kChunkFrames);
}

int AppTokenCount(int frames) {
  const float chunks = static_cast<float>(frames) / 100.0f;
  const float tokens = std::fma(chunks, 13.0f, static_cast<float>(Tail(frames % kChunkFrames)));
  return static_cast<int>(tokens);
}

int TokenCount(int frames, AudioLayout layout) {
  return layout == AudioLayout::kReference ? ReferenceTokenCount(frames) : AppTokenCount(frames);
}

bool PeakIsSilent(const float* samples, std::size_t count, float threshold) {
  for (std::size_t i = 0; i < count; ++i) {
    if (std::fabs(samples[i]) >= threshold) return false;
  }
  return true;
}

}  // namespace qwen3_asr
