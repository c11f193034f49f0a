/*
 * Tests DecodeWav, which turns the bytes of a RIFF/WAVE file into float samples or throws
 * std::invalid_argument with a fixed message. Inputs are built in memory from the writer helpers
 * Chunk, FmtBody and RiffFile, or written by a Python script, and results are compared as raw bit
 * patterns. One table lists every layout that decodes, including odd chunks, truncated data and
 * repeated chunks; another lists every refusal with the message it must carry.
 */
#include "core/wav.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wav_writer.h"

namespace qwen3_asr {
namespace {

using test_support::AppendU16;
using test_support::AppendU32;
using test_support::Chunk;
using test_support::FmtBody;
using test_support::RiffFile;

// FmtBody takes format code, channel count, sample rate and bits per sample; code 1 is integer PCM
// and code 3 is IEEE float.
const std::string kPcm16 = Chunk("fmt ", FmtBody(1, 1, 16000, 16));
const std::string kFloat32 = Chunk("fmt ", FmtBody(3, 1, 16000, 32));

std::string Pcm16Body(const std::vector<std::int16_t>& values) {
  std::string out;
  // Converting int16 to uint16 keeps the two's-complement bit pattern, so -32768 is written as
  // 0x8000.
  for (auto v : values) AppendU16(out, static_cast<std::uint16_t>(v));
  return out;
}

std::string FloatBody(const std::vector<float>& values) {
  std::string out;
  // bit_cast writes the exact float bits, so negative zero, subnormals and NaN payloads reach the
  // file unchanged.
  for (float v : values) AppendU32(out, std::bit_cast<std::uint32_t>(v));
  return out;
}

// Comparing bit patterns rather than floats lets -0.0 differ from 0.0 and makes NaN comparable,
// neither of which float equality allows.
std::vector<std::uint32_t> Bits(const std::vector<float>& samples) {
  std::vector<std::uint32_t> bits;
  for (float s : samples) bits.push_back(std::bit_cast<std::uint32_t>(s));
  return bits;
}

// Files from Python's wave module (PCM16) and a struct-packed writer (float32) decode to the
// values numpy gives, bit for bit.
TEST(DecodeWav, MatchesIndependentWriters) {
  test_support::TempDir dir;
  // PROJECT_PYTHON and PROJECT_SOURCE_DIR are macros defined outside this file; the script writes
  // each .wav next to a .expected file of raw float32 values.
  const std::string command = std::string(PROJECT_PYTHON) + " " + PROJECT_SOURCE_DIR +
                              "/tests/core/wav_reference.py " + dir.path().string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const std::string name : {"pcm16", "float32"}) {
    SCOPED_TRACE(name);
    const std::string expected_bytes = test_support::ReadFile(dir.path() / (name + ".expected"));
    // Integer division drops any trailing bytes short of a whole float.
    std::vector<float> expected(expected_bytes.size() / 4);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      std::uint32_t bits = 0;
      // Byte 3 is shifted in first and byte 0 last, so byte 0 ends up lowest: the expected file is
      // little-endian.
      for (int b = 3; b >= 0; --b)
        bits = bits << 8 | static_cast<unsigned char>(expected_bytes[4 * i + b]);
      expected[i] = std::bit_cast<float>(bits);
    }
    const auto samples = DecodeWav(test_support::ReadFile(dir.path() / (name + ".wav")));
    // Guards against a script that writes nothing, which would let two empty vectors compare
    // equal.
    ASSERT_GT(expected.size(), 3000u);
    EXPECT_EQ(Bits(samples), Bits(expected));
  }
}

TEST(DecodeWav, ReadsEveryAcceptedLayout) {
  const std::string data_pcm = Chunk("data", Pcm16Body({-32768, 0, 32767, 1}));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> expected;
  };
  // PCM16 values are divided by 32768: -32768 gives -1.0, 32767 gives 0.999969482421875 and 16384
  // gives 0.5. A trailing byte too short for a whole sample is dropped, float32 is passed through
  // without range checks, and a data size past the end of the file yields the samples actually
  // present.
  const Case cases[] = {
      {"canonical empty file", RiffFile({kPcm16, Chunk("data", "")}), {}},
      {"extreme PCM16 values", RiffFile({kPcm16, Chunk("data", Pcm16Body({-32768, 0, 32767}))}),
       {-1.0f, 0.0f, 0.999969482421875f}},
      {"5-byte PCM16 data gives 2 samples",
       RiffFile({kPcm16, Chunk("data", Pcm16Body({16384, -16384}) + "x")}), {0.5f, -0.5f}},
      {"1-byte PCM16 data is empty", RiffFile({kPcm16, Chunk("data", "x")}), {}},
      {"float32 kept bit for bit, outside [-1, 1] too",
       RiffFile({kFloat32, Chunk("data", FloatBody({1.5f, -0.0f, -7.25f, 1e-42f}))}),
       {1.5f, -0.0f, -7.25f, 1e-42f}},
      {"float32 trailing bytes ignored",
       RiffFile({kFloat32, Chunk("data", FloatBody({0.25f}) + "ab")}), {0.25f}},
      {"3-byte float32 data is empty", RiffFile({kFloat32, Chunk("data", "abc")}), {}},
      {"declared size past the end: the samples present",
       RiffFile({kPcm16}) + "data" + std::string("\xff\xff\xff\xff", 4) + Pcm16Body({8192, 3}),
       {0.25f, 3.0f / 32768.0f}},
      {"float32 data cut inside a sample",
       RiffFile({kFloat32}) + "data" + std::string("\x10\0\0\0", 4) + FloatBody({2.0f}) + "xy",
       {2.0f}},
      {"odd chunk before fmt skipped with its pad byte",
       RiffFile({Chunk("abc ", "xyz"), kPcm16, data_pcm}), {-1.0f, 0.0f, 0.999969482421875f, 1.0f / 32768}},
      {"odd chunk between fmt and data",
       RiffFile({kPcm16, Chunk("LIST", "12345"), data_pcm}),
       {-1.0f, 0.0f, 0.999969482421875f, 1.0f / 32768}},
      {"18-byte PCM fmt", RiffFile({Chunk("fmt ", FmtBody(1, 1, 16000, 16, 2)), data_pcm}),
       {-1.0f, 0.0f, 0.999969482421875f, 1.0f / 32768}},
      {"40-byte float fmt",
       RiffFile({Chunk("fmt ", FmtBody(3, 1, 16000, 32, 24)), Chunk("data", FloatBody({0.5f}))}),
       {0.5f}},
      {"two data chunks: the first only",
       RiffFile({kPcm16, Chunk("data", Pcm16Body({16384})), Chunk("data", Pcm16Body({1, 2}))}),
       {0.5f}},
      {"a later fmt replaces the earlier",
       RiffFile({Chunk("fmt ", FmtBody(1, 2, 44100, 8)), kFloat32, Chunk("data", FloatBody({-2.0f}))}),
       {-2.0f}},
      {"fact chunk and lower-case DATA skipped",
       RiffFile({kFloat32, Chunk("fact", std::string("\4\0\0\0", 4)), Chunk("DATA", "zzzz"),
                 Chunk("data", FloatBody({0.125f}))}),
       {0.125f}},
      {"RIFF size is not read",
       [] {
         std::string bytes = RiffFile({kPcm16, Chunk("data", Pcm16Body({16384}))});
         // Bytes 4 to 7 hold the RIFF size; zeroing them leaves the decoded samples unchanged, so
         // the parser walks chunks up to the real end of the bytes.
         bytes.replace(4, 4, std::string(4, '\0'));
         return bytes;
       }(),
       {0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bits(DecodeWav(c.bytes)), Bits(c.expected));
  }
}

// Each refusal is a std::invalid_argument whose message must match exactly. The order of checks
// shows in the cases: the 12-byte RIFF/WAVE header first, then the search for a data chunk, then
// the fmt length, then channels and rate, then sample format, and finiteness last.
TEST(DecodeWav, RefusesEverythingElse) {
  const std::string riff = "audio must be a RIFF/WAVE file";
  const std::string no_data = "WAV file has no data chunk";
  const std::string truncated = "WAV fmt chunk is truncated";
  const std::string mono = "audio must be 16 kHz mono";
  const std::string format = "audio must be PCM16 or float32 WAV";
  const std::string finite = "Audio must be finite.";
  const std::string data = Chunk("data", Pcm16Body({1, 2}));
  const std::string good = RiffFile({kPcm16, data});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // A file of 12 to 19 bytes passes the header check but has no complete chunk, so it fails as
  // having no data chunk; a data chunk met before any fmt fails the 16 kHz mono check, and stereo
  // 24-bit is refused as not mono before its bit depth is looked at.
  const Case cases[] = {
      {"empty", "", riff},
      {"11 bytes", good.substr(0, 11), riff},
      {"RIFX", "RIFX" + good.substr(4), riff},
      {"lower-case riff", "riff" + good.substr(4), riff},
      {"not WAVE", good.substr(0, 8) + "AVI " + good.substr(12), riff},
      {"12 bytes", good.substr(0, 12), no_data},
      {"19 bytes", good.substr(0, 19), no_data},
      {"fmt chunk only", RiffFile({kPcm16}), no_data},
      {"data header cut", RiffFile({kPcm16}) + std::string("data\2\0\0", 7), no_data},
      {"declared size skips the data", RiffFile({Chunk("junk", "ab", 1000), kPcm16, data}),
       no_data},
      {"no data chunk, other chunks", RiffFile({kPcm16, Chunk("LIST", "abcd")}), no_data},
      {"fmt declared 14 with more bytes after",
       RiffFile({Chunk("fmt ", FmtBody(1, 1, 16000, 16), 14), data}), truncated},
      {"fmt body cut by the end of file",
       RiffFile({}) + "fmt " + std::string("\x10\0\0\0", 4) +
           FmtBody(1, 1, 16000, 16).substr(0, 10),
       truncated},
      {"data before fmt", RiffFile({data, kPcm16}), mono},
      {"stereo", RiffFile({Chunk("fmt ", FmtBody(1, 2, 16000, 16)), data}), mono},
      {"no channels", RiffFile({Chunk("fmt ", FmtBody(1, 0, 16000, 16)), data}), mono},
      {"44.1 kHz", RiffFile({Chunk("fmt ", FmtBody(1, 1, 44100, 16)), data}), mono},
      {"stereo 24-bit: the layout is checked first",
       RiffFile({Chunk("fmt ", FmtBody(1, 2, 16000, 24)), data}), mono},
      {"8-bit PCM", RiffFile({Chunk("fmt ", FmtBody(1, 1, 16000, 8)), data}), format},
      {"24-bit PCM", RiffFile({Chunk("fmt ", FmtBody(1, 1, 16000, 24)), data}), format},
      {"32-bit PCM", RiffFile({Chunk("fmt ", FmtBody(1, 1, 16000, 32)), data}), format},
      {"16-bit float", RiffFile({Chunk("fmt ", FmtBody(3, 1, 16000, 16)), data}), format},
      {"64-bit float", RiffFile({Chunk("fmt ", FmtBody(3, 1, 16000, 64)), data}), format},
      {"extensible PCM16", RiffFile({Chunk("fmt ", FmtBody(0xFFFE, 1, 16000, 16, 24)), data}),
       format},
      {"a-law", RiffFile({Chunk("fmt ", FmtBody(6, 1, 16000, 8, 2)), data}), format},
      {"NaN", RiffFile({kFloat32, Chunk("data", FloatBody({0.0f, nan}))}), finite},
      {"infinity", RiffFile({kFloat32, Chunk("data", FloatBody({inf, 0.0f}))}), finite},
      {"minus infinity", RiffFile({kFloat32, Chunk("data", FloatBody({0.5f, -inf, 0.5f}))}),
       finite},
      {"signalling NaN with payload",
       RiffFile({kFloat32, Chunk("data", std::string("\x01\0\x80\x7f", 4))}), finite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      DecodeWav(c.bytes);
      // Reached only when DecodeWav returns; an exception of another type escapes the loop and
      // fails the test.
      ADD_FAILURE() << "decoded without error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace qwen3_asr
