#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class TempDir;

enum class WavFormat { kPcm16, kFloat32 };

// A canonical RIFF/WAVE file: a 16-byte "fmt " chunk then one "data" chunk. PCM16 samples are
// scaled by 32767 and clamped; float samples are written bit for bit.
std::string WavBytes(const std::vector<float>& samples, WavFormat format = WavFormat::kPcm16,
                     std::uint32_t sample_rate = 16000, std::uint16_t channels = 1);

// A sine tone at 16 kHz.
std::vector<float> Tone(double seconds, double frequency_hz = 440.0, float amplitude = 0.5f);

// Writes `seconds` of the default Tone() as a PCM16 file `name` in `dir`; returns its path.
std::string WriteToneWav(const TempDir& dir, const std::string& name, double seconds);

// A 220 Hz tone whose loudness swings three times a second (0.18 to 0.3), at 16 kHz: audio of a
// given length for benchmarks.
std::vector<float> Speechlike(double seconds);

// Little-endian helpers for building broken files by hand.
void AppendU16(std::string& out, std::uint16_t value);
void AppendU32(std::string& out, std::uint32_t value);

// One RIFF chunk: ID, declared size (the body's length unless given), body, and a pad byte after
// an odd-sized body.
std::string Chunk(std::string_view id, std::string_view body,
                  std::optional<std::uint32_t> declared_size = std::nullopt);

// A "fmt " chunk body: format tag, channels, rate and bits, with the derived byte rate and block
// align, followed by `extension_bytes` zero bytes (16 + extension_bytes in all).
std::string FmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t sample_rate,
                    std::uint16_t bits, std::size_t extension_bytes = 0);

// "RIFF", a size covering what follows, "WAVE", then the chunks as given.
std::string RiffFile(const std::vector<std::string>& chunks);

}  // namespace test_support
