#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

enum class WavFormat { kPcm16, kFloat32 };

// A canonical RIFF/WAVE file: a 16-byte "fmt " chunk then one "data" chunk. PCM16 samples are
// scaled by 32767 and clamped; float samples are written bit for bit.
std::string WavBytes(const std::vector<float>& samples, WavFormat format = WavFormat::kPcm16,
                     std::uint32_t sample_rate = 16000, std::uint16_t channels = 1);

// A sine tone at 16 kHz.
std::vector<float> Tone(double seconds, double frequency_hz = 440.0, float amplitude = 0.5f);

// Little-endian helpers for building broken files by hand.
void AppendU16(std::string& out, std::uint16_t value);
void AppendU32(std::string& out, std::uint32_t value);

}  // namespace test_support
