#include "app_port/sentencepiece.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "core/unicode.h"

namespace app_port {
namespace {

constexpr std::uint64_t kPieceTag = 0x0A;      // model field 1, a piece message
constexpr std::uint64_t kPieceTextTag = 0x0A;  // piece field 1, its text
constexpr std::uint64_t kPieceTypeTag = 0x18;  // piece field 3, its type as a varint
constexpr std::uint32_t kControlType = 3;
constexpr std::uint32_t kUnusedType = 5;
constexpr int kMaxVarintBytes = 10;

[[noreturn]] void Malformed(const char* what) {
  throw std::runtime_error(std::string("SentencePiece model has ") + what);
}

// A cursor over a byte range of a protocol-buffer message. Every step is checked against the
// bytes left in the range, never by adding a length to the position, so no length can wrap.
class ProtobufReader {
 public:
  explicit ProtobufReader(std::string_view bytes) : bytes_(bytes) {}

  bool AtEnd() const { return position_ == bytes_.size(); }

  // A varint of at most 10 bytes that ends within the range; bits beyond 64 are dropped.
  std::uint64_t ReadVarint() {
    std::uint64_t value = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
      if (position_ == bytes_.size()) Malformed("a malformed varint");
      const auto byte = static_cast<unsigned char>(bytes_[position_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) return value;
    }
    Malformed("a malformed varint");
  }

  // The `count` bytes at the position, which must lie within the range.
  std::string_view ReadBytes(std::uint64_t count) {
    if (count > bytes_.size() - position_) Malformed("a truncated field");
    const std::string_view bytes = bytes_.substr(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return bytes;
  }

  // A length varint and the bytes it counts.
  std::string_view ReadLengthDelimited() { return ReadBytes(ReadVarint()); }

  // Steps over one field value of the wire type.
  void Skip(std::uint64_t wire_type) {
    switch (wire_type) {
      case 0:
        ReadVarint();
        break;
      case 1:
        ReadBytes(8);
        break;
      case 2:
        ReadLengthDelimited();
        break;
      case 5:
        ReadBytes(4);
        break;
      default:
        Malformed("an unsupported wire type");
    }
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

std::string ReadFile(const std::filesystem::path& path) {
  const std::string message = "cannot read " + path.string();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (file == nullptr) throw std::runtime_error(message);
  std::string bytes;
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
    bytes.append(buffer, count);
  // A directory opens but cannot be read.
  if (std::ferror(file.get())) throw std::runtime_error(message);
  return bytes;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsBytePiece(const std::string& piece) {
  return piece.size() == 6 && piece.compare(0, 3, "<0x") == 0 && piece.back() == '>';
}

// Appends the run when it is well-formed UTF-8, drops it otherwise, and empties it.
void Flush(std::string& run, std::string& text) {
  if (qwen3_asr::unicode::IsValidUtf8(run)) text += run;
  run.clear();
}

}  // namespace

SentencePieceVocabulary::SentencePieceVocabulary(const std::filesystem::path& path) {
  const std::string file = ReadFile(path);
  ProtobufReader model(file);
  while (!model.AtEnd()) {
    const std::uint64_t tag = model.ReadVarint();
    if (tag != kPieceTag) {
      model.Skip(tag & 7);
      continue;
    }
    ProtobufReader piece(model.ReadLengthDelimited());
    bool has_text = false;
    std::string text;
    std::uint32_t type = 1;
    while (!piece.AtEnd()) {
      const std::uint64_t field = piece.ReadVarint();
      if (field == kPieceTextTag) {
        text = std::string(piece.ReadLengthDelimited());
        has_text = true;
      } else if (field == kPieceTypeTag) {
        type = static_cast<std::uint32_t>(piece.ReadVarint());
      } else {
        piece.Skip(field & 7);
      }
    }
    // A piece without text takes no id.
    if (!has_text) continue;
    pieces_.push_back(std::move(text));
    hidden_.push_back(type == kControlType || type == kUnusedType);
  }
}

std::string SentencePieceVocabulary::Decode(const std::vector<int>& ids,
                                            const std::set<int>& skip_ids) const {
  std::string text;
  std::string run;  // bytes of consecutive byte pieces
  for (const int id : ids) {
    if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size() || hidden_[id] ||
        skip_ids.count(id) > 0) {
      continue;
    }
    const std::string& piece = pieces_[id];
    if (IsBytePiece(piece)) {
      // A byte piece with a bad digit is dropped without ending the run.
      const int high = HexDigit(piece[3]);
      const int low = HexDigit(piece[4]);
      if (high >= 0 && low >= 0) run += static_cast<char>(high * 16 + low);
      continue;
    }
    Flush(run, text);
    text += piece;
  }
  Flush(run, text);

  // U+2581 (LOWER ONE EIGHTH BLOCK) marks a space in SentencePiece text.
  static constexpr std::string_view kSpaceMark = "\xE2\x96\x81";
  std::string spaced;
  spaced.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(kSpaceMark, start)) != std::string::npos;
       start = found + kSpaceMark.size()) {
    spaced.append(text, start, found - start);
    spaced += ' ';
  }
  spaced.append(text, start, std::string::npos);
  return spaced;
}

}  // namespace app_port
