#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Hand-made SentencePiece model files: the protocol-buffer encoding of the piece table, with
// the other fields a trained model carries, and any field spoiled on request.
namespace test_support {

// Protocol-buffer building blocks: a varint, a field tag, and whole fields of each wire type.
std::string ProtoVarint(std::uint64_t value);
std::string ProtoTag(std::uint32_t field, std::uint32_t wire_type);
std::string ProtoVarintField(std::uint32_t field, std::uint64_t value);
std::string ProtoBytesField(std::uint32_t field, std::string_view bytes);
std::string ProtoFixed32Field(std::uint32_t field, float value);
std::string ProtoFixed64Field(std::uint32_t field, double value);

// One piece message: field 1 text, field 2 score (4 bytes), field 3 type, each left out when
// absent, then `extra` raw bytes inside the message (more or spoiled fields).
struct SentencePieceEntry {
  std::optional<std::string> text;
  std::optional<std::uint64_t> type;  // 1 normal, 2 unknown, 3 control, 4 user, 5 unused, 6 byte
  std::optional<float> score = 0.0f;
  std::string extra;
};

std::string SentencePieceMessage(const SentencePieceEntry& entry);

// A model file: every piece as field 1, then a trainer and a normalizer message as a trained
// model has them (fields 2 and 3), then `trailer` raw bytes at the top level.
std::string SentencePieceModelBytes(const std::vector<SentencePieceEntry>& pieces,
                                    const std::string& trailer = "");

// The byte-fallback pieces "<0x00>" to "<0xFF>", of type 6.
std::vector<SentencePieceEntry> BytePieces();

}  // namespace test_support
