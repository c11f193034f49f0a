// Writes the fuzz targets' seed inputs, and empties the folders where new inputs collect, so that
// every run starts from the same corpus.
//
// Usage: fuzz_seeds SEEDS CORPUS. Creates SEEDS/{wav,multipart,npz,sentencepiece} and the same
// folders in CORPUS.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/npz_writer.h"
#include "tests/support/sentencepiece_model.h"
#include "tests/support/wav_writer.h"

namespace {

using namespace std::string_literals;
using test_support::Chunk;
using test_support::FmtBody;
using test_support::RiffFile;
using test_support::WavBytes;
using test_support::WavFormat;

// Builds fixed seed inputs for four fuzz targets (WAV files, multipart bodies, NPZ archives and
// SentencePiece models) and writes them to disk. Each `*Seeds` function returns a list of byte
// strings, built with the test-support writers. `main` first deletes both folders, then `WriteAll`
// stores each list as numbered files under SEEDS. Last, it recreates the four matching CORPUS
// folders empty, so every run starts from these seeds alone.
std::vector<std::string> WavSeeds() {
  // All three generated files use this one short tone, so they differ only in sample format, rate
  // and channel count.
  const auto tone = test_support::Tone(0.01);
  return {
      WavBytes(tone),
      WavBytes(tone, WavFormat::kFloat32),
      WavBytes(tone, WavFormat::kPcm16, 44100, 2),
      RiffFile({Chunk("LIST", "INFOabc"), Chunk("fmt ", FmtBody(1, 1, 16000, 16, 2)),
                Chunk("data", "\1\2\3\4\5")}),
      RiffFile({Chunk("fmt ", FmtBody(0xFFFE, 1, 16000, 16, 24)), Chunk("data", "\1\2")}),
      RiffFile({Chunk("fmt ", FmtBody(3, 1, 16000, 32)), Chunk("data", "\0\0\200\177"s, 1000)}),
  };
}

std::vector<std::string> MultipartSeeds() {
  // Each multipart seed is a content-type line ending in a newline, followed by the body; the
  // second seed varies the case, quoting and spacing of that line.
  const std::string type = "multipart/form-data; boundary=XyZ\n";
  return {
      type + "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
             "Content-Type: audio/wav\r\n\r\nRIFF\0\r\n\r\n--XyZ\r\n"
             "Content-Disposition: form-data; name=\"stream\"\r\n\r\ntrue\r\n--XyZ--\r\n"s,
      "Multipart/Form-Data;BOUNDARY=\"a b\"\npreamble\r\n--a b\r\ncontent-disposition: "
      "form-data; filename=\"\"; name=language\r\n\r\nen\r\n--a b--epilogue",
      type + "--XyZ\r\n\r\n\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n"
             " yes \r\n--XyZ--",
  };
}

std::vector<std::string> NpzSeeds() {
  using test_support::NpyBytes;
  using test_support::ZipMember;
  // Sets only the name and data, leaving every other `ZipMember` field at its default so each seed
  // overrides just the field it tests.
  const auto member = [](const std::string& name, const std::string& npy) {
    ZipMember m;
    m.name = name;
    m.data = npy;
    return m;
  };
  // The `s` suffix makes the literal a `std::string` that keeps its embedded NUL bytes; a plain
  // literal would stop at the first one.
  ZipMember zip64 = member("b.npy", NpyBytes("<f2", {2, 2}, "\0\x3c\0\x40\0\x42\0\x44"s));
  zip64.zip64 = test_support::Zip64Form::kSizesAndOffset;
  zip64.local_extra = test_support::LittleEndianBytes(1, 2) + test_support::LittleEndianBytes(0, 2);
  // A second directory record for the first member's bytes.
  ZipMember again = member("c.npy", NpyBytes("<f4", {1}, "\0\0\x80\x3f"s));
  again.local_offset = 0;
  // The first seed is an archive with no members at all.
  return {
      test_support::ZipBytes({}),
      test_support::ZipBytes({member("a.npy", NpyBytes("<f4", {2}, "\0\0\x80\x3f\0\0\0\x40"s)),
                              zip64}),
      test_support::ZipBytes(
          {member("a.npy", NpyBytes("<f4", {2}, "\0\0\x80\x3f\0\0\0\x40"s)), again}),
      test_support::ZipBytes({member("w.npy", NpyBytes("|V2", {1, 3}, "abcdef", true))}),
  };
}

std::vector<std::string> SentencePieceSeeds() {
  using test_support::ProtoTag;
  using test_support::ProtoVarint;
  using test_support::SentencePieceModelBytes;
  std::vector<test_support::SentencePieceEntry> pieces = {
      {"<unk>", 2, 0.0f, ""},        {"<s>", 3, 0.0f, ""},
      {"<unused>", 5, 0.0f, ""},     {"<user>", 4, 0.0f, ""},
      {"\u2581hello", 1, -1.5f, ""}, {std::nullopt, 1, 0.0f, ""},
      {"<0x4G>", 6, 0.0f, ""},       {"x", std::nullopt, std::nullopt, ""}};
  const auto bytes = test_support::BytePieces();
  // Adds byte pieces 0x7E through 0x83 (six entries) and then 0xE0 through 0xE3 (four entries).
  // This needs `BytePieces()` to return at least 0xE4 entries.
  pieces.insert(pieces.end(), bytes.begin() + 0x7E, bytes.begin() + 0x84);
  pieces.insert(pieces.end(), bytes.begin() + 0xE0, bytes.begin() + 0xE4);
  return {
      SentencePieceModelBytes(pieces),
      SentencePieceModelBytes({{"a", 1, 0.0f, ProtoTag(1, 2) + ProtoVarint(5) + "ab"}}),
      SentencePieceModelBytes({{"a", 3, 0.0f, ""}}, ProtoTag(9, 1) + "1234567"),
      SentencePieceModelBytes({}, "\x0A" + ProtoVarint(0) + ProtoTag(9, 0) + "\x80"),
  };
}

void WriteAll(const std::filesystem::path& folder, const std::vector<std::string>& seeds) {
  std::filesystem::create_directories(folder);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    // Files are named seed-0, seed-1, and so on in list order. Binary mode writes the bytes
    // without any newline translation.
    std::ofstream(folder / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with status 2 before any folder is touched.
  if (argc != 3) {
    std::cerr << "usage: fuzz_seeds SEEDS CORPUS\n";
    return 2;
  }
  const std::filesystem::path seeds = argv[1], corpus = argv[2];
  // Clearing both folders first keeps stale seeds and collected inputs from surviving into the
  // next run; `remove_all` on a missing path does nothing.
  std::filesystem::remove_all(seeds);
  std::filesystem::remove_all(corpus);
  WriteAll(seeds / "wav", WavSeeds());
  WriteAll(seeds / "multipart", MultipartSeeds());
  WriteAll(seeds / "npz", NpzSeeds());
  WriteAll(seeds / "sentencepiece", SentencePieceSeeds());
  // CORPUS gets the same four subfolders as SEEDS, left empty.
  for (const char* target : {"wav", "multipart", "npz", "sentencepiece"}) {
    std::filesystem::create_directories(corpus / target);
  }
  return 0;
}
