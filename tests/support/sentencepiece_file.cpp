/*
 * Encodes a SentencePiece piece table, and nothing else, as protocol-buffer bytes. Each piece is a
 * nested message stored as top-level field 1, and WriteSentencePieceModel puts those bytes in a
 * file.
 */
#include "tests/support/sentencepiece_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace test_support {
namespace {

// Uses seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void AppendBytesField(std::string& out, int field, const std::string& bytes) {
  AppendVarint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  AppendVarint(out, bytes.size());
  out += bytes;
}

}  // namespace

std::string SentencePieceModelBytes(const std::vector<SentencePiece>& pieces) {
  std::string model;
  for (const auto& piece : pieces) {
    std::string message;
    AppendBytesField(message, 1, piece.text);
    // This tag byte is field 2 with wire type 5. memcpy then copies the float's four bytes in host
    // order.
    message += static_cast<char>(2 << 3 | 5);  // the score, a little-endian float
    char score[4];
    std::memcpy(score, &piece.score, sizeof score);
    message.append(score, sizeof score);
    // Type 1 is left out. 3 << 3 is field 3 with wire type 0, a varint.
    if (piece.type != 1) {
      message += static_cast<char>(3 << 3);
      AppendVarint(message, static_cast<std::uint64_t>(piece.type));
    }
    AppendBytesField(model, 1, message);
  }
  return model;
}

void WriteSentencePieceModel(const std::filesystem::path& file,
                             const std::vector<SentencePiece>& pieces) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << SentencePieceModelBytes(pieces);
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace test_support
