/*
 * Tests SentencePieceVocabulary. It must read piece texts and hidden flags from model files built
 * byte by byte with protobuf helpers, or fail with an exact message. It must refuse paths it
 * cannot read. Its Decode must handle a vocabulary laid out like a byte-fallback model and keep
 * only well-formed UTF-8 byte runs. Finally, its pieces and decodings must match those the
 * sentencepiece Python package reports for a small trained model.
 */
#include "app_port/sentencepiece.h"

#include <climits>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/python.h"
#include "tests/support/sentencepiece_model.h"
#include "tests/support/temp_dir.h"

namespace app_port {
namespace {

using test_support::BytePieces;
using test_support::ProtoBytesField;
using test_support::ProtoFixed32Field;
using test_support::ProtoFixed64Field;
using test_support::ProtoTag;
using test_support::ProtoVarint;
using test_support::ProtoVarintField;
using test_support::SentencePieceEntry;
using test_support::SentencePieceModelBytes;

using Pieces = std::vector<std::pair<std::string, bool>>;  // text, hidden

// These must equal e.what() character for character, as the failure cases compare them exactly.
constexpr char kMalformedVarint[] = "SentencePiece model has a malformed varint";
constexpr char kTruncatedField[] = "SentencePiece model has a truncated field";
constexpr char kUnsupportedWireType[] = "SentencePiece model has an unsupported wire type";

// Builds one piece entry with the given text and type (std::nullopt leaves the type out), score
// 0.5, and `extra` as further fields inside the piece's message, as the cases use it.
SentencePieceEntry Piece(std::string text, std::optional<std::uint64_t> type = 1,
                         std::string extra = "") {
  return {std::move(text), type, 0.5f, std::move(extra)};
}

// Pairs each piece with its hidden flag by id; the size check comes first so a mismatch is
// reported before both vectors are walked together.
Pieces PiecesOf(const SentencePieceVocabulary& vocabulary) {
  EXPECT_EQ(vocabulary.pieces().size(), vocabulary.hidden().size());
  Pieces pieces;
  for (std::size_t i = 0; i < vocabulary.pieces().size(); ++i) {
    pieces.emplace_back(vocabulary.pieces()[i], vocabulary.hidden()[i]);
  }
  return pieces;
}

// Fields of every wire type the reader steps over.
std::string SkippableFields() {
  // Field 11 carries a ten-byte varint (nine 0xFF bytes, then 0x01), the longest the reader
  // accepts; the case below with ten 0xFF bytes makes eleven and is refused.
  return ProtoVarintField(7, 300) + ProtoFixed64Field(8, 2.5) + ProtoBytesField(9, "any bytes") +
         ProtoFixed32Field(10, -1.0f) + ProtoTag(11, 0) + std::string(9, '\xFF') + '\x01';
}

TEST(SentencePieceVocabulary, ReadsThePieceTable) {
  // A piece message with a type but no text field.
  const SentencePieceEntry textless{std::nullopt, 3, 0.0f, ""};
  // Each case's bytes are written to a file; the result is either the pieces, as text and hidden
  // flag in id order, or the runtime_error message.
  struct Case {
    const char* name;
    std::string file;
    std::variant<Pieces, std::string> expected;  // the pieces, or the failure message
  };
  // Only types 3 and 5 are hidden, and only the type's low 32 bits count: 2^32 + 3 is hidden and 7
  // * 2^32 + 1 is not. A piece message without a bytes-typed field 1 takes no id, so later pieces
  // move up. A later text replaces an earlier one, an empty text is still a piece, and a type of
  // the wrong wire type is ignored.
  const Case cases[] = {
      {"an empty file", "", Pieces{}},
      {"hidden for types 3 and 5 alone",
       SentencePieceModelBytes({Piece("n", 1), Piece("u", 2), Piece("c", 3), Piece("d", 4),
                                Piece("x", 5), Piece("b", 6), Piece("no type", std::nullopt),
                                Piece("low 32 bits 3", (std::uint64_t{1} << 32) + 3),
                                Piece("low 32 bits 1", (std::uint64_t{7} << 32) + 1)}),
       Pieces{{"n", false},
              {"u", false},
              {"c", true},
              {"d", false},
              {"x", true},
              {"b", false},
              {"no type", false},
              {"low 32 bits 3", true},
              {"low 32 bits 1", false}}},
      {"a textless middle message takes no id",
       SentencePieceModelBytes({Piece("a"), textless, Piece("b")}),
       Pieces{{"a", false}, {"b", false}}},
      {"a text of another wire type is no text",
       SentencePieceModelBytes({Piece("a"), {std::nullopt, 1, 0.0f, ProtoVarintField(1, 7)}}),
       Pieces{{"a", false}}},
      {"a repeated text replaces the first",
       SentencePieceModelBytes({Piece("first", 1, ProtoBytesField(1, "later"))}),
       Pieces{{"later", false}}},
      {"an empty text is a piece", SentencePieceModelBytes({Piece("")}), Pieces{{"", false}}},
      {"a type of another wire type is skipped",
       SentencePieceModelBytes({Piece("a", std::nullopt, ProtoBytesField(3, "\x03")),
                                Piece("b", 3, ProtoFixed32Field(3, 1.0f))}),
       Pieces{{"a", false}, {"b", true}}},
      {"wire types 0, 1, 2 and 5 are skipped",
       SentencePieceModelBytes({Piece("a", 1, SkippableFields())},
                               SkippableFields() + ProtoVarintField(1, 10)),
       Pieces{{"a", false}}},
      {"an empty message stores nothing",
       SentencePieceModelBytes(
           {Piece("a")}, "\x0A" + ProtoVarint(0) + ProtoBytesField(1, ProtoBytesField(1, "b"))),
       Pieces{{"a", false}, {"b", false}}},
      {"byte pieces", SentencePieceModelBytes({BytePieces()[0], BytePieces()[255]}),
       Pieces{{"<0x00>", false}, {"<0xFF>", false}}},
      {"wire type 3", SentencePieceModelBytes({Piece("a")}, ProtoTag(12, 3)), kUnsupportedWireType},
      {"wire type 4", SentencePieceModelBytes({Piece("a")}, ProtoTag(12, 4)), kUnsupportedWireType},
      {"wire type 6", SentencePieceModelBytes({Piece("a", 1, ProtoTag(12, 6))}),
       kUnsupportedWireType},
      {"wire type 7", SentencePieceModelBytes({Piece("a", 1, ProtoTag(12, 7))}),
       kUnsupportedWireType},
      {"an 11-byte varint",
       SentencePieceModelBytes({Piece("a")}, ProtoTag(12, 0) + std::string(10, '\xFF') + '\x01'),
       kMalformedVarint},
      {"an 11-byte tag", std::string(10, '\x80') + '\x00', kMalformedVarint},
      {"a file ending in a varint", SentencePieceModelBytes({Piece("a")}, ProtoTag(12, 0) + "\x80"),
       kMalformedVarint},
      {"a file ending in a tag", SentencePieceModelBytes({Piece("a")}, "\x80"), kMalformedVarint},
      {"a file ending before a length", SentencePieceModelBytes({Piece("a")}, "\x0A"),
       kMalformedVarint},
      {"a varint running past its message",
       SentencePieceModelBytes({Piece("a", 1, ProtoTag(12, 0) + "\x80")}), kMalformedVarint},
      {"a length past the file",
       SentencePieceModelBytes({Piece("a")}, ProtoTag(12, 2) + ProtoVarint(10) + "abc"),
       kTruncatedField},
      {"a piece message past the file",
       SentencePieceModelBytes({Piece("a")}, "\x0A" + ProtoVarint(100) + "abc"), kTruncatedField},
      {"a text past its message that fits the file",
       SentencePieceModelBytes({Piece("a", 1, ProtoTag(1, 2) + ProtoVarint(5) + "ab")}),
       kTruncatedField},
      // Added to the position, these lengths would step back one byte, onto a fixed64 tag that
      // the eight bytes after it would satisfy.
      {"a length of 2^64 - 1",
       SentencePieceModelBytes({Piece("a")},
                               ProtoTag(12, 2) + ProtoVarint(UINT64_MAX) + "abcdefgh"),
       kTruncatedField},
      {"a length of 2^64 - 1 in a message",
       SentencePieceModelBytes(
           {Piece("a", 1, ProtoTag(1, 2) + ProtoVarint(UINT64_MAX) + "abcdefgh")}),
       kTruncatedField},
      {"an 8-byte value cut short",
       SentencePieceModelBytes({Piece("a")}, ProtoTag(12, 1) + "1234567"), kTruncatedField},
      {"a 4-byte value cut short", SentencePieceModelBytes({Piece("a")}, ProtoTag(12, 5) + "123"),
       kTruncatedField},
      {"a 4-byte value past its message",
       SentencePieceModelBytes({Piece("a", 1, ProtoTag(12, 5) + "1")}), kTruncatedField},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file in one directory, so no file from an earlier case is
    // read by a later one.
    const auto path = dir.Write("model", c.file);
    // A failure case passes only if the constructor throws runtime_error with the expected text;
    // another exception type escapes the catch and fails the test, and no throw at all is an added
    // failure showing how many pieces were read.
    if (const auto* pieces = std::get_if<Pieces>(&c.expected)) {
      EXPECT_EQ(PiecesOf(SentencePieceVocabulary(path)), *pieces);
    } else {
      try {
        SentencePieceVocabulary vocabulary(path);
        ADD_FAILURE() << "no failure, " << vocabulary.pieces().size() << " pieces";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::get<std::string>(c.expected));
      }
    }
  }
}

// A missing file and a directory must both fail with "cannot read " followed by the path.
TEST(SentencePieceVocabulary, RefusesPathsItCannotRead) {
  test_support::TempDir dir;
  for (const auto& path : {dir.path() / "missing.model", dir.path()}) {
    SCOPED_TRACE(path.string());
    try {
      SentencePieceVocabulary vocabulary(path);
      ADD_FAILURE() << "read " << vocabulary.pieces().size() << " pieces";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read " + path.string());
    }
  }
}

// A vocabulary shaped like a byte-fallback model: special pieces, the 256 byte pieces from
// id 5, words, and pieces that only look like byte pieces.
class DecodeTest : public ::testing::Test {
 protected:
  // The five special pieces take ids 0 to 4, so byte value v has id 5 + v; 0xFF is id 260 and the
  // words start at 261.
  static int Byte(int value) { return 5 + value; }
  // Ids of the pieces pushed after the byte pieces, in SetUp's order; kSize is the piece count,
  // the first id out of range.
  static constexpr int kHello = 261, kWorld = 262, kZz = 263, k4G = 264, k041 = 265, kUpperX = 266,
                       kX = 267, kLowerHex = 268, kMarks = 269, kSize = 270;

  void SetUp() override {
    // Types 3 and 5 make <s>, </s> and <unused> hidden; <unk> (type 2) and <user> (type 4) stay
    // visible, as the "unknown and user pieces" case shows.
    std::vector<SentencePieceEntry> pieces = {Piece("<unk>", 2), Piece("<s>", 3), Piece("</s>", 3),
                                              Piece("<unused>", 5), Piece("<user>", 4)};
    for (const auto& byte : BytePieces()) pieces.push_back(byte);
    for (const char* word : {"\u2581hello", "\u2581world"}) pieces.push_back(Piece(word));
    // Type 6 pieces are byte pieces. The decode cases show that one whose text is no valid hex
    // byte adds nothing and does not end a run, while lower-case digits (<0x4a>) still decode.
    pieces.push_back(Piece("<0xZZ>", 6));
    pieces.push_back(Piece("<0x4G>", 6));
    // These look like byte pieces but have type 1, so they decode as their own text.
    pieces.push_back(Piece("<0x041>"));
    pieces.push_back(Piece("<0X41>"));
    pieces.push_back(Piece("x"));
    pieces.push_back(Piece("<0x4a>", 6));
    // Two whole U+2581 marks followed by the first two bytes of a third; each whole mark becomes a
    // space and the partial bytes stay as they are.
    pieces.push_back(Piece("\u2581\u2581\xE2\x96"));
    const auto path = dir_.Write("byte.model", SentencePieceModelBytes(pieces));
    vocabulary_ = std::make_unique<SentencePieceVocabulary>(path);
    // ASSERT ends SetUp, so no test runs with ids pointing past a shorter table.
    ASSERT_EQ(vocabulary_->pieces().size(), static_cast<std::size_t>(kSize));
  }

  test_support::TempDir dir_;
  std::unique_ptr<SentencePieceVocabulary> vocabulary_;
};

TEST_F(DecodeTest, JoinsPiecesAndByteRuns) {
  // E3 81 82 is U+3042 in UTF-8.
  const int e3 = Byte(0xE3), b81 = Byte(0x81), b82 = Byte(0x82);
  const std::string a = "\xE3\x81\x82";  // U+3042
  struct Case {
    const char* name;
    std::vector<int> ids;
    std::set<int> skip;
    std::string text;
  };
  // Hidden, skipped and out-of-range ids inside a run are dropped without ending it; a visible
  // word piece ends it, and an ill-formed run is then dropped ("a lone lead byte before a word"
  // leaves " hello"). U+2581 spelled by byte pieces also becomes a space, and the first word's
  // leading space is kept.
  const Case cases[] = {
      {"no ids", {}, {}, ""},
      {"three byte pieces", {e3, b81, b82}, {}, a},
      {"a lone lead byte before a word", {e3, kHello}, {}, " hello"},
      {"<0xZZ> inside a run", {e3, kZz, b81, b82}, {}, a},
      {"<0x4G> inside a run", {e3, b81, k4G, b82}, {}, a},
      {"<0x41>", {Byte(0x41)}, {}, "A"},
      {"lower-case digits", {kLowerHex}, {}, "J"},
      {"<0x4G> alone", {k4G}, {}, ""},
      {"<0x041> is an ordinary piece", {k041}, {}, "<0x041>"},
      {"<0X41> is an ordinary piece", {kUpperX}, {}, "<0X41>"},
      {"hidden ids inside a run", {e3, 1, b81, 3, b82}, {}, a},
      {"a skipped word inside a run", {e3, kHello, b81, b82}, {kHello}, a},
      {"out-of-range ids inside a run", {e3, -1, b81, kSize, b82}, {}, a},
      {"byte pieces spelling U+2581", {kX, Byte(0xE2), Byte(0x96), Byte(0x81), kX}, {}, "x x"},
      {"the leading space stays", {kHello, kWorld}, {}, " hello world"},
      {"marks replaced left to right", {kMarks, Byte(0x81)}, {}, "  \xE2\x96"},
      {"unknown and user pieces are output", {0, 1, 2, 3, 4}, {}, "<unk><user>"},
      {"a skip set", {kHello, kWorld, kX}, {kWorld, 4}, " hellox"},
      {"ids out of range", {-1, INT_MIN, kSize, INT_MAX, kX}, {}, "x"},
      {"a run flushed by a word", {Byte(0xC3), Byte(0xA9), kX}, {}, "\xC3\xA9x"},
      {"a run flushed at the end", {kX, Byte(0xC3), Byte(0xA9)}, {}, "x\xC3\xA9"},
      {"an ill-formed run before a good one", {e3, kX, Byte(0xC3), Byte(0xA9)}, {}, "x\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vocabulary_->Decode(c.ids, c.skip), c.text);
  }
}

// A run is kept or dropped whole: one bad sequence drops good characters around it ("a good letter
// in a bad run" loses the 'A').
TEST_F(DecodeTest, KeepsOnlyWellFormedByteRuns) {
  struct Case {
    const char* name;
    std::vector<int> bytes;
    bool kept;
  };
  // The bounds follow UTF-8 well-formedness: overlong forms, surrogates (ED A0 and up), code
  // points past U+10FFFF, lead bytes C0, C1 and F5 to FF, stray continuation bytes and sequences
  // cut short are all refused.
  const Case cases[] = {
      {"NUL and DEL", {0x00, 0x7F}, true},
      {"U+0080", {0xC2, 0x80}, true},
      {"U+0800", {0xE0, 0xA0, 0x80}, true},
      {"U+D7FF", {0xED, 0x9F, 0xBF}, true},
      {"U+E000", {0xEE, 0x80, 0x80}, true},
      {"U+10000", {0xF0, 0x90, 0x80, 0x80}, true},
      {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, true},
      {"overlong E0 80", {0xE0, 0x80, 0x80}, false},
      {"surrogate ED A0", {0xED, 0xA0, 0x80}, false},
      {"overlong F0 80", {0xF0, 0x80, 0x80, 0x80}, false},
      {"beyond U+10FFFF, F4 90", {0xF4, 0x90, 0x80, 0x80}, false},
      {"lead C0", {0xC0, 0x80}, false},
      {"lead C1", {0xC1, 0xBF}, false},
      {"lead F5", {0xF5, 0x80, 0x80, 0x80}, false},
      {"lead FF", {0xFF}, false},
      {"a lone continuation byte", {0x80}, false},
      {"cut short", {0xE3, 0x81}, false},
      {"a good letter in a bad run", {0x41, 0xE0, 0x80, 0x80}, false},
      {"a good character before a cut one", {0xC3, 0xA9, 0xF0, 0x9F, 0x98}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An "x" on each side ends the run with a word piece and shows that dropping the run removes
    // nothing else.
    std::vector<int> ids = {kX};
    std::string bytes;
    for (int b : c.bytes) {
      ids.push_back(Byte(b));
      bytes += static_cast<char>(b);
    }
    ids.push_back(kX);
    EXPECT_EQ(vocabulary_->Decode(ids, {}), "x" + (c.kept ? bytes : std::string()) + "x");
  }
}

// Two hex digits per byte; a trailing odd digit is ignored and a non-hex pair makes std::stoi
// throw.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// A tiny model trained by the sentencepiece package, with byte fallback, a user-defined and a
// control symbol, and one piece marked unused.
TEST(SentencePieceVocabulary, MatchesTheSentencePiecePackage) {
  test_support::TempDir dir;
  const auto model = dir.path() / "tiny.model";
  // The script writes the model to the given path and prints JSON with "pieces" (hex text, control
  // and unused flags) and "cases" (ids and the package's hex text).
  const auto reference = nlohmann::json::parse(
      test_support::RunPython("tests/app_port/sentencepiece_reference.py", {model.string()}));
  const SentencePieceVocabulary vocabulary(model);

  const auto& pieces = reference["pieces"];
  ASSERT_EQ(vocabulary.pieces().size(), pieces.size());
  int hidden = 0;
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    SCOPED_TRACE("id " + std::to_string(id));
    EXPECT_EQ(vocabulary.pieces()[id], FromHex(pieces[id]["piece"]));
    // A piece must be hidden exactly when the package calls it control or unused.
    EXPECT_EQ(vocabulary.hidden()[id],
              pieces[id]["control"].get<bool>() || pieces[id]["unused"].get<bool>());
    hidden += vocabulary.hidden()[id];
  }
  EXPECT_EQ(hidden, 4);  // <s>, </s>, the control symbol and the unused piece

  const auto& cases = reference["cases"];
  // At least 100 cases keep the comparison from passing on a nearly empty reference.
  ASSERT_GE(cases.size(), 100u);
  for (const auto& c : cases) {
    const auto ids = c["ids"].get<std::vector<int>>();
    SCOPED_TRACE(c["ids"].dump());
    // Decoding with an empty skip set must equal the package's decoding byte for byte.
    EXPECT_EQ(vocabulary.Decode(ids, {}), FromHex(c["text"]));
  }
}

}  // namespace
}  // namespace app_port
