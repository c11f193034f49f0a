#pragma once

// Pieces shared by the tokenizer's loading and decoding (tokenizer.cpp) and its encoding
// (tokenizer_encode.cpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/tokenizer.h"

namespace qwen3_asr {

struct Tokenizer::Pcre2Regex {
  pcre2_code* code = nullptr;
  ~Pcre2Regex() { pcre2_code_free(code); }
};

namespace tokenizer_internal {

// Each byte as a printable character: bytes that print stand for themselves, the other 68
// follow from U+0100 on in byte order. Every character lies below U+0800.
struct ByteLevelTables {
  std::array<std::string, 256> byte_text;                   // UTF-8 of each byte's character
  std::unordered_map<std::uint32_t, std::uint8_t> byte_of;  // code point back to its byte
};

// The process-wide tables, built on first use.
const ByteLevelTables& Tables();

// Byte length of the UTF-8 character whose lead byte is `lead`.
inline std::size_t CharLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  return 4;
}

// A symbol pair as one key, the left symbol in the high half.
inline std::uint64_t PairKey(std::int32_t left, std::int32_t right) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
         static_cast<std::uint32_t>(right);
}

}  // namespace tokenizer_internal
}  // namespace qwen3_asr
