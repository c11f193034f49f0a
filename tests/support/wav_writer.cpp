/*
 * Builds WAV file bytes in memory and makes test signals at 16 kHz. Every multi-byte field goes
 * through AppendU16 and AppendU32, which emit little-endian bytes whatever the host order.
 * WavBytes writes a fixed header for a single fmt and data chunk, while Chunk, FmtBody and
 * RiffFile compose arbitrary chunk lists, including sizes that disagree with the body. Tone and
 * Speechlike generate samples for WavBytes and WriteToneWav to encode.
 */
#include "tests/support/wav_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "tests/support/temp_dir.h"

namespace test_support {

void AppendU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void AppendU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// When declared_size is given, it replaces the real body size in the header, so a chunk can claim
// a wrong length. An odd-length body gets a zero pad byte that its size does not count.
std::string Chunk(std::string_view id, std::string_view body,
                  std::optional<std::uint32_t> declared_size) {
  std::string out(id);
  AppendU32(out, declared_size.value_or(static_cast<std::uint32_t>(body.size())));
  out += body;
  if (body.size() % 2) out.push_back('\0');
  return out;
}

std::string FmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t sample_rate,
                    std::uint16_t bits, std::size_t extension_bytes) {
  std::string out;
  AppendU16(out, tag);
  AppendU16(out, channels);
  AppendU32(out, sample_rate);
  // Byte rate and block size follow from the format: 16000 Hz, one channel and 16 bits give 32000
  // bytes per second and 2 bytes per frame.
  AppendU32(out, sample_rate * channels * bits / 8);
  AppendU16(out, static_cast<std::uint16_t>(channels * bits / 8));
  AppendU16(out, bits);
  // Zero bytes are appended after the 16 standard fields, for formats that carry an extension.
  out.append(extension_bytes, '\0');
  return out;
}

std::string RiffFile(const std::vector<std::string>& chunks) {
  std::string rest = "WAVE";
  for (const auto& chunk : chunks) rest += chunk;
  std::string out = "RIFF";
  // The RIFF size counts everything after itself: the "WAVE" tag plus all chunks.
  AppendU32(out, static_cast<std::uint32_t>(rest.size()));
  return out + rest;
}

std::string WavBytes(const std::vector<float>& samples, WavFormat format, std::uint32_t sample_rate,
                     std::uint16_t channels) {
  const bool pcm = format == WavFormat::kPcm16;
  const std::uint16_t bits = pcm ? 16 : 32;
  // Samples are written in vector order, so with several channels they must already be
  // interleaved. The size counts every sample.
  const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * bits / 8);
  std::string out = "RIFF";
  // 36 = 4 bytes of "WAVE" + 8 of fmt header + 16 of fmt body + 8 of data header, which makes the
  // whole header 44 bytes.
  AppendU32(out, 36 + data_size);
  out += "WAVEfmt ";
  AppendU32(out, 16);
  // Format tag 1 is integer PCM and 3 is IEEE float.
  AppendU16(out, pcm ? 1 : 3);
  AppendU16(out, channels);
  AppendU32(out, sample_rate);
  AppendU32(out, sample_rate * channels * bits / 8);
  AppendU16(out, static_cast<std::uint16_t>(channels * bits / 8));
  AppendU16(out, bits);
  out += "data";
  AppendU32(out, data_size);
  for (float s : samples) {
    if (pcm) {
      // Samples are clamped to [−1, 1], scaled by 32767 and rounded to nearest, ties to even under
      // the default mode: 0.5 gives 16384 and −1 gives −32767. The int16 is stored as its 16-bit
      // two's-complement pattern.
      const float clamped = std::clamp(s, -1.0f, 1.0f);
      AppendU16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lrint(clamped * 32767.0f))));
    } else {
      std::uint32_t bits_of;
      // The float's bits are copied and written little-endian.
      std::memcpy(&bits_of, &s, 4);
      AppendU32(out, bits_of);
    }
  }
  return out;
}

std::vector<float> Tone(double seconds, double frequency_hz, float amplitude) {
  // The rate is always 16 kHz and the count is truncated, so 0.01 s gives 160 samples.
  const auto n = static_cast<std::size_t>(seconds * 16000.0);
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_hz *
                                                         static_cast<double>(i) / 16000.0));
  }
  return samples;
}

std::string WriteToneWav(const TempDir& dir, const std::string& name, double seconds) {
  // Encodes the tone with WavBytes' default format and returns the written file's path as a
  // string.
  return dir.Write(name, WavBytes(Tone(seconds))).string();
}

std::vector<float> Speechlike(double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000.0));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // A 220 Hz sine of amplitude 0.3 under a 3 Hz envelope that swings between 0.2 and 1.0, so the
    // peak level rises and falls between 0.06 and 0.3.
    samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) *
                                    (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3.0 * t)));
  }
  return samples;
}

}  // namespace test_support
