/*
 * Checks how the Tokenizer constructor reads a directory: how merges.txt lines become ranks, and
 * which error each kind of broken file raises. Each case starts from a good byte-level directory,
 * then rewrites or removes one file. It expects either a JSON library error, std::invalid_argument
 * or std::runtime_error. For the latter two, the message must name the full path of the file at
 * fault.
 */
#include "core/tokenizer.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokenizer_files.h"

namespace qwen3_asr {
namespace {

using test_support::TokenizerFiles;

// Byte symbols only, with one added token: the good directory each case spoils.
TokenizerFiles ByteVocabulary() { return test_support::TrainByteLevelTokenizer("", 0); }

// Merges rank by line order, with the #version header and blank lines skipped. With ab at 256 and
// bc at 257, a b winning gives {256, 'c'} and b c winning gives {'a', 257}, so each expectation
// shows which line ranked first.
TEST(TokenizerLoad, ReadsMergesLineByLine) {
  test_support::TempDir dir;
  TokenizerFiles files = ByteVocabulary();
  files.vocab.emplace_back("ab", 256);
  files.vocab.emplace_back("bc", 257);
  // Rewrites the whole directory and then merges.txt before each load, so every call reads only
  // the merges text it is given.
  auto encode_with = [&](const std::string& merges) {
    test_support::WriteTokenizerFiles(dir.path(), files);
    dir.Write("merges.txt", merges);
    return Tokenizer(dir.path()).Encode("abc");
  };
  EXPECT_EQ(encode_with("#version: 0.2\n\na b\n\nb c\n"), std::vector<std::int32_t>({256, 'c'}));
  EXPECT_EQ(encode_with("b c\na b\nb c\n"), std::vector<std::int32_t>({'a', 257}))
      << "a repeated line keeps its first rank";
  // With the carriage return kept, the keys become a b\r and b c\r, which match no adjacent pair,
  // so nothing merges.
  EXPECT_EQ(encode_with("a b\r\nb c\r\n"), std::vector<std::int32_t>({'a', 'b', 'c'}))
      << "a carriage return stays in the key";
  EXPECT_EQ(encode_with("a b"), std::vector<std::int32_t>({256, 'c'}))
      << "the last line needs no line feed";
}

// Each case's error kind must match the catch block reached. An exception of any other type
// escapes the try, and gtest then fails the whole test.
TEST(TokenizerLoad, RefusesBrokenDirectories) {
  enum class Error { kRuntime, kInvalidArgument, kJson };
  using Json = nlohmann::json;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> spoil;
    Error error;
    std::string file;  // the file the message must name, when it is ours
  };
  // Returns a spoiler that replaces a file with raw bytes, written in binary mode so they land
  // unchanged.
  auto write = [](const char* file, const std::string& bytes) {
    return [=](const std::filesystem::path& dir) {
      std::ofstream(dir / file, std::ios::binary) << bytes;
    };
  };
  // Returns a spoiler that adds the key extra with the given value to the good vocab.json, so only
  // that id's type or range is wrong.
  auto vocab_entry = [](Json value) {
    return [=](const std::filesystem::path& dir) {
      Json vocab = Json::parse(test_support::ReadFile(dir / "vocab.json"));
      vocab["extra"] = value;
      test_support::WriteJson(dir / "vocab.json", vocab);
    };
  };
  // Replaces tokenizer_config.json with an object whose only member is added_tokens_decoder, set
  // to value.
  auto decoder = [](Json value) {
    return [=](const std::filesystem::path& dir) {
      test_support::WriteJson(dir / "tokenizer_config.json", {{"added_tokens_decoder", value}});
    };
  };
  // An empty configuration has no decoder entry, so the loader must turn to tokenizer.json, whose
  // added_tokens is set to value.
  auto added_tokens = [](Json value) {
    return [=](const std::filesystem::path& dir) {
      test_support::WriteJson(dir / "tokenizer_config.json", Json::object());
      test_support::WriteJson(dir / "tokenizer.json", {{"added_tokens", value}});
    };
  };
  auto remove = [](const char* file) {
    return [=](const std::filesystem::path& dir) { std::filesystem::remove(dir / file); };
  };
  // Both required fields are present, so the decoder-key cases fail on the key alone.
  const Json good_entry = {{"content", "<s>"}, {"special", true}};
  // Ranges the table pins: a vocab id must be a non-negative integer below
  // Tokenizer::kMaxTokenIds, while an id given as text fails inside the JSON library. A decoder
  // key that is not all digits raises invalid_argument. Digits out of range raise runtime_error.
  const Case cases[] = {
      {"no vocab.json", remove("vocab.json"), Error::kRuntime, "vocab.json"},
      {"vocab.json is a folder",
       [](const std::filesystem::path& dir) {
         std::filesystem::remove(dir / "vocab.json");
         std::filesystem::create_directory(dir / "vocab.json");
       },
       Error::kRuntime, "vocab.json"},
      {"no merges.txt", remove("merges.txt"), Error::kRuntime, "merges.txt"},
      {"no tokenizer_config.json, though tokenizer.json exists",
       [&](const std::filesystem::path& dir) {
         // Writes tokenizer.json with an added token and then removes the configuration. The error
         // must still name tokenizer_config.json, even though the added tokens could come from
         // tokenizer.json.
         added_tokens(Json::array({{{"id", 300}, {"content", "<s>"}, {"special", true}}}))(dir);
         std::filesystem::remove(dir / "tokenizer_config.json");
       },
       Error::kRuntime, "tokenizer_config.json"},
      {"no decoder entry and no tokenizer.json", write("tokenizer_config.json", "{}"),
       Error::kRuntime, "tokenizer.json"},
      {"vocab.json is not JSON", write("vocab.json", "{\"a\": 1,"), Error::kJson, ""},
      {"vocab.json is an array", write("vocab.json", "[1, 2]"), Error::kJson, ""},
      {"tokenizer_config.json is not JSON", write("tokenizer_config.json", "{"), Error::kJson, ""},
      {"vocab id is text", vocab_entry("7"), Error::kJson, ""},
      {"vocab id is negative", vocab_entry(-1), Error::kRuntime, "vocab.json"},
      {"vocab id is too large", vocab_entry(Tokenizer::kMaxTokenIds), Error::kRuntime,
       "vocab.json"},
      {"vocab id beyond 64 bits", vocab_entry(std::numeric_limits<std::uint64_t>::max()),
       Error::kRuntime, "vocab.json"},
      {"vocab id is a fraction", vocab_entry(3.5), Error::kRuntime, "vocab.json"},
      {"vocab id is a boolean", vocab_entry(true), Error::kRuntime, "vocab.json"},
      {"decoder key is a word", decoder({{"abc", good_entry}}), Error::kInvalidArgument,
       "tokenizer_config.json"},
      {"decoder key has trailing letters", decoder({{"12x", good_entry}}), Error::kInvalidArgument,
       "tokenizer_config.json"},
      {"decoder key is negative", decoder({{"-1", good_entry}}), Error::kRuntime,
       "tokenizer_config.json"},
      {"decoder key is huge", decoder({{"99999999999999999999999", good_entry}}), Error::kRuntime,
       "tokenizer_config.json"},
      {"decoder entry without content", decoder({{"300", {{"special", true}}}}), Error::kJson, ""},
      {"decoder entry without special", decoder({{"300", {{"content", "<s>"}}}}), Error::kJson, ""},
      {"decoder special is text", decoder({{"300", {{"content", "<s>"}, {"special", "yes"}}}}),
       Error::kJson, ""},
      {"decoder is text", decoder("<s>"), Error::kJson, ""},
      {"decoder list entry without special", decoder(Json::array({{{"content", "<s>"}}})),
       Error::kJson, ""},
      {"decoder list entry is text", decoder(Json::array({"<s>"})), Error::kJson, ""},
      {"added token without id", added_tokens(Json::array({good_entry})), Error::kJson, ""},
      {"added token with a negative id",
       added_tokens(Json::array({{{"id", -5}, {"content", "<s>"}, {"special", true}}})),
       Error::kRuntime, "tokenizer.json"},
      {"added token with a huge id",
       added_tokens(Json::array({{{"id", 1LL << 40}, {"content", "<s>"}, {"special", true}}})),
       Error::kRuntime, "tokenizer.json"},
      {"added_tokens is an object", added_tokens({{"0", good_entry}}), Error::kJson, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    TokenizerFiles files = ByteVocabulary();
    // Every case starts from a fresh directory holding the byte vocabulary and one added token,
    // <s> at 300, and then applies its spoiler.
    files.added_tokens = {{"<s>", 300, true}};
    test_support::WriteTokenizerFiles(dir.path(), files);
    c.spoil(dir.path());
    try {
      Tokenizer tokenizer(dir.path());
      // ADD_FAILURE is used rather than FAIL, so the loop goes on to the remaining cases.
      ADD_FAILURE() << "loaded";
    } catch (const nlohmann::json::exception&) {
      EXPECT_EQ(c.error, Error::kJson);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.error, Error::kInvalidArgument);
      // The message must hold the full path dir / file, not just the file name.
      EXPECT_NE(std::string(e.what()).find((dir.path() / c.file).string()), std::string::npos)
          << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.error, Error::kRuntime);
      EXPECT_NE(std::string(e.what()).find((dir.path() / c.file).string()), std::string::npos)
          << e.what();
    }
  }
}

// Pins the exact runtime_error text for an unreadable file: cannot read, a space, then the full
// path.
TEST(TokenizerLoad, MissingFileMessageIsCannotReadAndThePath) {
  test_support::TempDir dir;
  test_support::WriteTokenizerFiles(dir.path(), ByteVocabulary());
  std::filesystem::remove(dir.path() / "merges.txt");
  try {
    Tokenizer tokenizer(dir.path());
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + (dir.path() / "merges.txt").string());
  }
}

}  // namespace
}  // namespace qwen3_asr
