#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// One entry of a SentencePiece model's piece table. Types: 1 normal, 2 unknown, 3 control,
// 4 user-defined, 5 unused, 6 byte.
struct SentencePiece {
  std::string text;
  int type = 1;
  float score = 0.0f;
};

// The protocol-buffer bytes of a SentencePiece model holding only its piece table: one field-1
// message per piece with its text (field 1), score (field 2) and type (field 3, omitted for 1).
std::string SentencePieceModelBytes(const std::vector<SentencePiece>& pieces);

// Writes those bytes into exactly that file (created with its folders).
void WriteSentencePieceModel(const std::filesystem::path& file,
                             const std::vector<SentencePiece>& pieces);

}  // namespace test_support
