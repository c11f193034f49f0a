#include "core/wav.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace qwen3_asr {
namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint32_t kSampleRate = 16000;
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::size_t kFmtBytesRead = 16;

std::uint16_t ReadU16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t ReadU32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(ReadU16(bytes, at)) |
         static_cast<std::uint32_t>(ReadU16(bytes, at + 2)) << 16;
}

struct WavFormat {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
};

std::vector<float> DecodeSamples(const WavFormat& format, std::string_view data) {
  if (format.channels != 1 || format.sample_rate != kSampleRate) {
    throw std::invalid_argument("audio must be 16 kHz mono");
  }
  if (format.tag == kTagPcm && format.bits == 16) {
    std::vector<float> samples(data.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Exact in single precision: every 16-bit value times 2^-15.
      samples[i] = static_cast<float>(static_cast<std::int16_t>(ReadU16(data, 2 * i))) / 32768.0f;
    }
    return samples;
  }
  if (format.tag == kTagFloat && format.bits == 32) {
    std::vector<float> samples(data.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = std::bit_cast<float>(ReadU32(data, 4 * i));
      // A NaN or infinity would reach the model as a plausible-looking but meaningless result.
      if (!std::isfinite(samples[i])) throw std::invalid_argument("Audio must be finite.");
    }
    return samples;
  }
  throw std::invalid_argument("audio must be PCM16 or float32 WAV");
}

}  // namespace

std::vector<float> DecodeWav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    throw std::invalid_argument("audio must be a RIFF/WAVE file");
  }
  std::optional<WavFormat> format;
  // 64-bit offsets: a declared size of up to 2^32 - 1 bytes may carry the walk past the end.
  std::uint64_t header = 12;
  while (header + kChunkHeaderBytes <= bytes.size()) {
    const auto at = static_cast<std::size_t>(header);
    const std::string_view id = bytes.substr(at, 4);
    const std::uint32_t declared = ReadU32(bytes, at + 4);
    const std::size_t body_at = at + kChunkHeaderBytes;
    // A body that claims more than the file holds is cut at the end of the file.
    const std::string_view body =
        bytes.substr(body_at, std::min<std::size_t>(declared, bytes.size() - body_at));

    if (id == "fmt ") {
      if (body.size() < kFmtBytesRead) throw std::invalid_argument("WAV fmt chunk is truncated");
      format = WavFormat{ReadU16(body, 0), ReadU16(body, 2), ReadU32(body, 4), ReadU16(body, 14)};
    } else if (id == "data") {
      if (!format) throw std::invalid_argument("audio must be 16 kHz mono");
      return DecodeSamples(*format, body);
    }
    // The declared size, not the cut one, places the next chunk; odd bodies carry a pad byte.
    header += kChunkHeaderBytes + declared + (declared % 2);
  }
  throw std::invalid_argument("WAV file has no data chunk");
}

}  // namespace qwen3_asr
