#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace app_port {

// The piece table of a SentencePiece model file (its protocol-buffer encoding), for turning the
// token ids a model produces back into text. It does not tokenize. Immutable once built; Decode
// may run on several threads at once.
class SentencePieceVocabulary {
 public:
  // Reads and parses the whole file. Throws std::runtime_error "cannot read <path>" when the
  // file cannot be opened or read, and "SentencePiece model has a malformed varint", "... a
  // truncated field" or "... an unsupported wire type" for a damaged file.
  explicit SentencePieceVocabulary(const std::filesystem::path& path);

  // The text of `ids`: ids that are negative, out of range, in `skip_ids` or of a control or
  // unused piece are left out; byte pieces "<0xHH>" are joined into runs that are kept only
  // when they are well-formed UTF-8; every U+2581 becomes a space. Nothing is trimmed.
  std::string Decode(const std::vector<int>& ids, const std::set<int>& skip_ids) const;

  // The raw bytes of every piece; a token id is a position here.
  const std::vector<std::string>& pieces() const { return pieces_; }
  // Per piece: true for control (type 3) and unused (type 5) pieces, which Decode never outputs.
  const std::vector<bool>& hidden() const { return hidden_; }

 private:
  std::vector<std::string> pieces_;
  std::vector<bool> hidden_;
};

}  // namespace app_port
