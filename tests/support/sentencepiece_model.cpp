/*
 * Builds protocol-buffer fragments and SentencePiece model files from them. Each Proto* helper
 * returns a whole encoded fragment, so a message is made by concatenation. SentencePieceMessage
 * leaves out any field whose optional is empty. `extra` and `trailer` append raw bytes, so tests
 * can add or spoil fields.
 */
#include "tests/support/sentencepiece_model.h"

#include <bit>
#include <cstdio>

namespace test_support {

std::string ProtoVarint(std::uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  bytes += static_cast<char>(value);
  return bytes;
}

// The tag is field << 3 | wire type, written as a varint: field 35 with wire type 0 is 280,
// encoded 0x98 0x02.
std::string ProtoTag(std::uint32_t field, std::uint32_t wire_type) {
  return ProtoVarint((static_cast<std::uint64_t>(field) << 3) | wire_type);
}

std::string ProtoVarintField(std::uint32_t field, std::uint64_t value) {
  return ProtoTag(field, 0) + ProtoVarint(value);
}

std::string ProtoBytesField(std::uint32_t field, std::string_view bytes) {
  return ProtoTag(field, 2) + ProtoVarint(bytes.size()) + std::string(bytes);
}

std::string ProtoFixed32Field(std::uint32_t field, float value) {
  // Bytes go out low first, whatever the host's order: 1.0f, with bits 0x3F800000, gives 00 00 80
  // 3F.
  auto bits = std::bit_cast<std::uint32_t>(value);
  std::string bytes = ProtoTag(field, 5);
  for (int i = 0; i < 4; ++i, bits >>= 8) bytes += static_cast<char>(bits & 0xFF);
  return bytes;
}

std::string ProtoFixed64Field(std::uint32_t field, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  std::string bytes = ProtoTag(field, 1);
  for (int i = 0; i < 8; ++i, bits >>= 8) bytes += static_cast<char>(bits & 0xFF);
  return bytes;
}

std::string SentencePieceMessage(const SentencePieceEntry& entry) {
  std::string message;
  if (entry.text) message += ProtoBytesField(1, *entry.text);
  // score defaults to 0 in the struct, so it is written unless it is set to nullopt.
  if (entry.score) message += ProtoFixed32Field(2, *entry.score);
  if (entry.type) message += ProtoVarintField(3, *entry.type);
  return message + entry.extra;
}

std::string SentencePieceModelBytes(const std::vector<SentencePieceEntry>& pieces,
                                    const std::string& trailer) {
  std::string file;
  // Pieces come first as field 1, each wrapped as a length-delimited message. The trainer spec's
  // vocabulary size is pieces.size(), so it always matches the table.
  for (const auto& piece : pieces) file += ProtoBytesField(1, SentencePieceMessage(piece));
  // A trainer spec (model type, vocabulary size, character coverage, byte fallback) and a
  // normalizer spec (name, add dummy prefix), as the published format numbers them.
  const std::string trainer = ProtoVarintField(3, 2) + ProtoVarintField(4, pieces.size()) +
                              ProtoFixed32Field(10, 0.9995f) + ProtoVarintField(35, 1);
  const std::string normalizer = ProtoBytesField(1, "identity") + ProtoVarintField(3, 1);
  file += ProtoBytesField(2, trainer) + ProtoBytesField(3, normalizer);
  return file + trailer;
}

std::vector<SentencePieceEntry> BytePieces() {
  std::vector<SentencePieceEntry> pieces;
  for (int b = 0; b < 256; ++b) {
    char text[8];
    // %02X gives two uppercase hex digits, so byte 10 is "<0x0A>". Each entry has type 6, score 0
    // and no extra bytes.
    std::snprintf(text, sizeof text, "<0x%02X>", b);
    pieces.push_back({text, 6, 0.0f, ""});
  }
  return pieces;
}

}  // namespace test_support
