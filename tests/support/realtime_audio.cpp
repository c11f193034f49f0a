/*
 * Encodes float samples as the realtime audio payload: each sample becomes a little-endian 16-bit
 * integer, and the byte string is then base64-encoded with "=" padding.
 */
#include "tests/support/realtime_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace test_support {

std::string Pcm16Base64(const std::vector<float>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (float sample : samples) {
    // Worked examples: 0.5 gives 16384; 1.0 gives 32768, clamped to 32767; -1.0 gives -32768.
    const long value = std::clamp(std::lround(sample * 32768.0), -32768L, 32767L);
    // The two's-complement value is reinterpreted as unsigned 16 bits and pushed low byte first.
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    bytes.push_back(static_cast<char>(bits & 0xFF));
    bytes.push_back(static_cast<char>(bits >> 8));
  }
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form one 24-bit block, which is then read as four 6-bit alphabet indices.
    std::uint32_t block = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) block |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) block |= static_cast<std::uint8_t>(bytes[i + 2]);
    text.push_back(kAlphabet[(block >> 18) & 63]);
    text.push_back(kAlphabet[(block >> 12) & 63]);
    // Missing bytes become "=": one sample (2 bytes) encodes as three characters plus one "=".
    text.push_back(i + 1 < bytes.size() ? kAlphabet[(block >> 6) & 63] : '=');
    text.push_back(i + 2 < bytes.size() ? kAlphabet[block & 63] : '=');
  }
  return text;
}

}  // namespace test_support
