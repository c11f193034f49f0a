#pragma once

#include <string>
#include <vector>

namespace test_support {

// Samples as a realtime "audio" value: little-endian PCM16 (each sample times 32768, rounded and
// clamped to 16 bits) in standard base64 with padding.
std::string Pcm16Base64(const std::vector<float>& samples);

}  // namespace test_support
