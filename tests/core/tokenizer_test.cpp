/*
 * Tests the Tokenizer in two ways. A suite-wide tokenizer, trained on generated text with the Qwen
 * markers as added tokens, is compared with a Python reference script on encoding and decoding.
 * The same tokenizer serves the span, added-token and threading checks. Small hand-made
 * directories, holding byte symbols with chosen merges and added tokens, each pin a single rule:
 * added-token matching, normalisation and splitting, merge order, decoding or span handling.
 * MergeByDefinition restates the merge loop so that random merge tables can be checked against it.
 */
#include "core/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokenizer_files.h"

namespace qwen3_asr {
namespace {

using Ids = std::vector<std::int32_t>;
using test_support::AddedTokenEntry;
using test_support::ToHex;
using test_support::TokenizerFiles;

// The replacement character's UTF-8 bytes, which the decoding tests expect wherever bytes do not
// form valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// Byte symbols only: with no merges every byte of ordinary text is its own id.
TokenizerFiles ByteVocabulary() { return test_support::TrainByteLevelTokenizer("", 0); }

// Adds the merge "left right" and, when `in_vocab`, its result as the next id.
void AddMerge(TokenizerFiles& files, const std::string& left, const std::string& right,
              bool in_vocab = true) {
  files.merges.push_back(left + " " + right);
  const bool known = std::any_of(files.vocab.begin(), files.vocab.end(),
                                 [&](const auto& entry) { return entry.first == left + right; });
  if (in_vocab && !known) {
    files.vocab.emplace_back(left + right, static_cast<std::int32_t>(files.vocab.size()));
  }
}

// Linear search over the vocabulary list; returns -1 when the symbol is absent.
std::int32_t VocabId(const TokenizerFiles& files, const std::string& text) {
  for (const auto& [symbol, id] : files.vocab) {
    if (symbol == text) return id;
  }
  return -1;
}

// The ids a text gets when every byte is its own symbol. Reading through unsigned char keeps bytes
// from 0x80 up as 128 to 255 rather than negative values.
Ids Bytes(std::string_view text) {
  Ids ids;
  for (unsigned char b : text) ids.push_back(b);
  return ids;
}

Ids Concat(std::initializer_list<Ids> parts) {
  Ids out;
  for (const Ids& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One tokenizer trained on generated text with the Qwen markers, shared by the tests that
// compare against the reference.
class TrainedTokenizer : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. Added tokens are numbered from the vocabulary's size, so
  // any id at or above that size is an added token; the span tests use this to pick them out. The
  // files are written before the Tokenizer reads them.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir();
    files_ = new TokenizerFiles(
        test_support::TrainByteLevelTokenizer(test_support::MixedText(60000, 11), 1500));
    files_->added_tokens =
        test_support::QwenAddedTokens(static_cast<std::int32_t>(files_->vocab.size()));
    test_support::WriteTokenizerFiles(dir_->path(), *files_);
    tokenizer_ = new Tokenizer(dir_->path());
  }
  // Deletes in reverse order of creation, with the temporary directory last.
  static void TearDownTestSuite() {
    delete tokenizer_;
    delete files_;
    delete dir_;
  }
  // Looks up a marker's id on the shared tokenizer. As the small tests show, -1 means no added
  // token has that content.
  static std::int32_t Added(const std::string& content) {
    return tokenizer_->AddedTokenId(content);
  }

  static test_support::TempDir* dir_;
  static TokenizerFiles* files_;
  static Tokenizer* tokenizer_;
};

test_support::TempDir* TrainedTokenizer::dir_ = nullptr;
TokenizerFiles* TrainedTokenizer::files_ = nullptr;
Tokenizer* TrainedTokenizer::tokenizer_ = nullptr;

// Strings for the reference: generated text, and random joins of fragments that stress the
// split pattern, normalisation, added tokens and invalid UTF-8.
std::vector<std::string> ReferenceCases() {
  // The fragments cover contractions in mixed case, runs of spaces and line breaks, digits and
  // numerals from several scripts, and combining marks. They also cover non-Latin scripts, emoji
  // sequences, marker strings whole and in part, and bytes that are not valid UTF-8, among them a
  // NUL.
  const std::vector<std::string> fragments = {"hello",
                                              " world",
                                              "The",
                                              " THE",
                                              "it's",
                                              " IT'S",
                                              "we'LL",
                                              "don't",
                                              " 've",
                                              "'d",
                                              "O'System",
                                              "'The",
                                              "WE'LLanguage",
                                              "'Speech",
                                              " ",
                                              "  ",
                                              "\t",
                                              "\n",
                                              "\r\n",
                                              "\n\n",
                                              " \n ",
                                              "   x",
                                              "\r",
                                              "x  ",
                                              "12345",
                                              " 3.14",
                                              "٣٤",
                                              "½",
                                              "²",
                                              "Ⅻ",
                                              "café",
                                              "cafe\xCC\x81",
                                              "naïve",
                                              "A\xCC\x8A",
                                              "o\xCC\x88\xCC\x81",
                                              "a\xCC\x81\xCC\xA3",
                                              "\xCC\x81",
                                              "Москва",
                                              "Ελλάδα",
                                              "你好世界",
                                              "日本語",
                                              "한국어",
                                              "😀",
                                              "👍🏽",
                                              "👨‍👩‍👧",
                                              "!!!",
                                              "...\n",
                                              "—",
                                              "«»",
                                              "(x)",
                                              "$5",
                                              "\xC2\xA0",
                                              "\xE3\x80\x80",
                                              "\xE2\x80\xA8",
                                              "_",
                                              "a_b",
                                              "<|im_start|>",
                                              "<|im_end|>",
                                              "<|audio_pad|>",
                                              "<asr_text>",
                                              "<|endoftext|>",
                                              "<|im_",
                                              "|>",
                                              "<|",
                                              "\xFF",
                                              "\xC3",
                                              "\xED\xA0\x80",
                                              "\xE4\xBD",
                                              "\x80",
                                              std::string(1, '\0')};
  std::vector<std::string> cases = {
      "", " ",
      "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|>"
      "<|audio_pad|><|audio_pad|><|audio_end|><|im_end|>\n<|im_start|>assistant\n",
      "language English<asr_text>Hello world.", "line one\r\nline two\r\n\r\n  indented\n"};
  // Lengths are 1 + (seed * 7 % 300), so they run from 1 to 300. For example, seed 50 gives 350 %
  // 300 + 1 = 51.
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    cases.push_back(test_support::MixedText(1 + seed * 7 % 300, 1000 + seed));
  }
  // A fixed seed makes the joined cases the same on every call, so the concurrency test gets the
  // same list as the reference test.
  std::mt19937 random(5);
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int k = 1 + static_cast<int>(random() % 8); k > 0; --k) {
      text += fragments[random() % fragments.size()];
    }
    cases.push_back(text);
  }
  return cases;
}

TEST_F(TrainedTokenizer, EncodeAndDecodeMatchTheReference) {
  const std::vector<std::string> texts = ReferenceCases();
  std::mt19937 random(9);
  // random() % (id_limit + 3) - 3 spans from -3 to the vocabulary size + 9. That covers negative
  // ids, the first added tokens, and possibly ids past them.
  const auto id_limit = static_cast<std::int32_t>(files_->vocab.size() + 10);
  std::vector<std::pair<Ids, bool>> decodes;
  for (int i = 0; i < 300; ++i) {
    Ids ids;
    for (int k = static_cast<int>(random() % 12); k > 0; --k) {
      // Half of the ids are single bytes, so cut and broken sequences are common.
      ids.push_back(random() % 2 ? static_cast<std::int32_t>(random() % 256)
                                 : static_cast<std::int32_t>(random() % (id_limit + 3)) - 3);
    }
    // Each decode case also draws whether special tokens are skipped.
    decodes.emplace_back(ids, random() % 2 == 0);
  }

  // One request holds every case, so the Python script runs once. Texts are sent as hex so that
  // invalid UTF-8 and NUL bytes survive JSON.
  nlohmann::json request = {{"encode", nlohmann::json::array()},
                            {"decode", nlohmann::json::array()}};
  for (const auto& text : texts) request["encode"].push_back(ToHex(text));
  for (const auto& [ids, skip] : decodes) {
    request["decode"].push_back({{"ids", ids}, {"skip_special", skip}});
  }
  // The request sits in the tokenizer directory, and the script is given both the directory and
  // the request file.
  const auto request_file = dir_->Write("request.json", request.dump());
  const auto answer = nlohmann::json::parse(test_support::RunPython(
      "tests/core/tokenizer_reference.py", {dir_->path().string(), request_file.string()}));

  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("encode of " + ToHex(texts[i]));
    EXPECT_EQ(tokenizer_->Encode(texts[i]), answer["encode"][i].get<Ids>());
  }
  for (std::size_t i = 0; i < decodes.size(); ++i) {
    SCOPED_TRACE("decode case " + std::to_string(i));
    // Decoded strings are compared in hex, the form the reference answers in, which also keeps
    // invalid bytes readable when a check fails.
    EXPECT_EQ(ToHex(tokenizer_->Decode(decodes[i].first, decodes[i].second)),
              answer["decode"][i].get<std::string>());
  }
}

// Any cutting of plain text into spans, each randomly marked client or template, must encode
// exactly like the joined text. So span boundaries and the client flag change nothing where no
// marker string occurs, even when a cut splits a character.
TEST_F(TrainedTokenizer, SpansWithoutAddedTokenStringsEncodeLikeTheWholeText) {
  std::mt19937 random(21);
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    const std::string text = test_support::MixedText(1 + seed % 200, 5000 + seed);
    // Cut anywhere, inside characters and between a letter and its combining mark included.
    std::vector<std::size_t> cuts = {0, text.size()};
    for (int k = static_cast<int>(random() % 5); k > 0; --k) cuts.push_back(random() % text.size());
    // Sorting keeps the cuts in order. A repeated cut gives an empty span, which must add nothing.
    std::sort(cuts.begin(), cuts.end());
    std::vector<Tokenizer::TextSpan> spans;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      spans.push_back(
          {std::string_view(text).substr(cuts[i], cuts[i + 1] - cuts[i]), random() % 2 == 0});
    }
    SCOPED_TRACE("text " + ToHex(text));
    EXPECT_EQ(tokenizer_->EncodeSpans(spans), tokenizer_->Encode(text));
  }
}

// Client spans, marked true, may hold whole or partial marker strings, yet only template spans may
// yield added tokens: expected_added lists exactly the template markers, in order. Decoding with
// special tokens kept must rebuild the joined text, so marker strings from the client come out
// spelled in ordinary tokens.
TEST_F(TrainedTokenizer, ClientSpansNeverBecomeAddedTokens) {
  const std::vector<std::string> pieces = {"<|im_start|>",
                                           "<|im_end|>",
                                           "<|audio_pad|>",
                                           "<|audio_start|>",
                                           "<|endoftext|>",
                                           "<asr_text>",
                                           "<|im_",
                                           "end|>",
                                           "<|",
                                           "|>",
                                           "<asr",
                                           "_text>",
                                           "audio_pad",
                                           "hello",
                                           " there",
                                           " ",
                                           "\n",
                                           "é",
                                           "你好",
                                           "😀",
                                           "language ",
                                           "English"};
  std::mt19937 random(3);
  auto client_text = [&] {
    std::string text;
    for (int k = static_cast<int>(random() % 6); k > 0; --k)
      text += pieces[random() % pieces.size()];
    return text;
  };
  for (int i = 0; i < 200; ++i) {
    const std::string prompt = client_text();
    const std::string language = client_text();
    // Zero to three audio pads, so the template part varies as well.
    const int pads = static_cast<int>(random() % 4);
    std::string audio = "<|audio_start|>";
    for (int k = 0; k < pads; ++k) audio += "<|audio_pad|>";
    audio += "<|audio_end|><|im_end|>\n<|im_start|>assistant\n";
    // Spans given only text are treated as template spans; only the prompt and language carry the
    // client flag.
    const std::vector<Tokenizer::TextSpan> spans = {{"<|im_start|>system\n"},
                                                    {prompt, true},
                                                    {"<|im_end|>\n<|im_start|>user\n"},
                                                    {audio},
                                                    {"language "},
                                                    {language, true},
                                                    {"<asr_text>"}};
    Ids expected_added = {Added("<|im_start|>"), Added("<|im_end|>"), Added("<|im_start|>"),
                          Added("<|audio_start|>")};
    for (int k = 0; k < pads; ++k) expected_added.push_back(Added("<|audio_pad|>"));
    for (const char* marker : {"<|audio_end|>", "<|im_end|>", "<|im_start|>", "<asr_text>"}) {
      expected_added.push_back(Added(marker));
    }

    const Ids ids = tokenizer_->EncodeSpans(spans);
    Ids added;
    for (std::int32_t id : ids) {
      // Added tokens were numbered from the vocabulary's size, so this keeps just those ids, in
      // order.
      if (id >= static_cast<std::int32_t>(files_->vocab.size())) added.push_back(id);
    }
    std::string whole;
    for (const auto& span : spans) whole += span.text;
    SCOPED_TRACE("prompt " + ToHex(prompt) + " language " + ToHex(language));
    EXPECT_EQ(added, expected_added);
    EXPECT_EQ(tokenizer_->Decode(ids, /*skip_special=*/false), whole);
  }
}

// An added token is emitted only when its whole string lies inside one template span. If the
// string is cut across two spans, split between client and template, or given by the client, it is
// spelled out instead. An empty client span between two markers changes nothing.
TEST_F(TrainedTokenizer, AnAddedTokenMustLieInsideOneTemplateSpan) {
  const std::int32_t pad = Added("<|audio_pad|>");
  const std::int32_t end = Added("<|im_end|>");
  struct Case {
    const char* name;
    std::vector<Tokenizer::TextSpan> spans;
    Ids expected_added;
  };
  const Case cases[] = {
      {"template marker", {{"<|audio_pad|>"}}, {pad}},
      {"the same marker from the client", {{"<|audio_pad|>", true}}, {}},
      {"marker cut between two template spans", {{"<|im_"}, {"end|>"}}, {}},
      {"client start completed by the template", {{"<|audio", true}, {"_pad|>"}}, {}},
      {"template start completed by the client", {{"<|audio"}, {"_pad|>", true}}, {}},
      {"client marker between template markers",
       {{"<|im_end|>"}, {"<|im_end|>", true}, {"<|audio_pad|>"}},
       {end, pad}},
      {"empty client span", {{"<|audio_pad|>"}, {"", true}, {"<|audio_pad|>"}}, {pad, pad}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ids added;
    std::string whole;
    for (const auto& span : c.spans) whole += span.text;
    const Ids ids = tokenizer_->EncodeSpans(c.spans);
    for (std::int32_t id : ids) {
      if (id >= static_cast<std::int32_t>(files_->vocab.size())) added.push_back(id);
    }
    EXPECT_EQ(added, c.expected_added);
    // Whatever was emitted, decoding with special tokens kept must rebuild the joined text.
    EXPECT_EQ(tokenizer_->Decode(ids, /*skip_special=*/false), whole);
  }
}

// Four threads encode and decode every reference case on the one shared tokenizer. Each compares
// its results with answers computed beforehand on this thread. Every thread counts mismatches in
// its own slot of failures, so no counter is shared, and the counts are read only after every
// join.
TEST_F(TrainedTokenizer, IsSafeForConcurrentUse) {
  const std::vector<std::string> texts = ReferenceCases();
  std::vector<Ids> expected;
  for (const auto& text : texts) expected.push_back(tokenizer_->Encode(text));
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const Ids ids = tokenizer_->Encode(texts[i]);
        if (ids != expected[i] ||
            tokenizer_->Decode(ids, false) != tokenizer_->Decode(expected[i], false)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// The same files, with the added tokens written into tokenizer.json, must give the same list: same
// order, same ids, same flags. They must also give the same encoding.
TEST_F(TrainedTokenizer, ReadsAddedTokensFromTokenizerJsonWithoutDecoderEntry) {
  test_support::TempDir dir;
  test_support::WriteTokenizerFiles(dir.path(), *files_,
                                    test_support::AddedTokensFile::kTokenizerJson);
  const Tokenizer from_json(dir.path());
  ASSERT_EQ(from_json.added_tokens().size(), tokenizer_->added_tokens().size());
  for (std::size_t i = 0; i < from_json.added_tokens().size(); ++i) {
    EXPECT_EQ(from_json.added_tokens()[i].content, tokenizer_->added_tokens()[i].content);
    EXPECT_EQ(from_json.added_tokens()[i].id, tokenizer_->added_tokens()[i].id);
    EXPECT_EQ(from_json.added_tokens()[i].special, tokenizer_->added_tokens()[i].special);
  }
  const std::string text = "<|im_start|>user\nhello<|audio_pad|><asr_text>";
  EXPECT_EQ(from_json.Encode(text), tokenizer_->Encode(text));

  // A configuration that is not an object has no decoder entry either.
  test_support::WriteJson(dir.path() / "tokenizer_config.json", nlohmann::json::array());
  EXPECT_EQ(Tokenizer(dir.path()).Encode(text), tokenizer_->Encode(text));
}

// The small directory that model tests build: every marker is an added token after the
// vocabulary, and prompt words merge into few tokens.
TEST(SmallQwenTokenizer, HoldsTheMarkersAndMergesPromptWords) {
  // Expects the seven markers at consecutive ids from the vocabulary size, in the order listed.
  // <asr_text> must be one token, assistant one token, and the answer text fewer than eight tokens
  // that decode back to it.
  const TokenizerFiles files = test_support::SmallQwenTokenizer();
  test_support::TempDir dir;
  test_support::WriteTokenizerFiles(dir.path(), files);
  const Tokenizer tokenizer(dir.path());
  const auto first = static_cast<std::int32_t>(files.vocab.size());
  const char* markers[] = {"<|endoftext|>", "<|im_start|>",  "<|im_end|>", "<|audio_start|>",
                           "<|audio_end|>", "<|audio_pad|>", "<asr_text>"};
  for (std::int32_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(markers[i]);
    EXPECT_EQ(tokenizer.AddedTokenId(markers[i]), first + i);
  }
  EXPECT_EQ(tokenizer.Encode("<asr_text>"), Ids({first + 6}));
  EXPECT_EQ(tokenizer.Encode("assistant").size(), 1u);
  const std::string answer = "language English<asr_text>Hello world.";
  const Ids ids = tokenizer.Encode(answer);
  EXPECT_LT(ids.size(), 8u);
  EXPECT_EQ(tokenizer.Decode(ids, /*skip_special=*/false), answer);
  EXPECT_EQ(tokenizer.Decode(ids, /*skip_special=*/true), answer) << "<asr_text> is not special";
}

// Hand-made directories: byte symbols with ids equal to the byte values, and chosen merges.
class SmallTokenizer : public ::testing::Test {
 protected:
  // Each call overwrites the files in the fixture's one directory, so a test may load several
  // tables in turn.
  Tokenizer Load(const TokenizerFiles& files, test_support::AddedTokensFile where =
                                                  test_support::AddedTokensFile::kTokenizerConfig) {
    test_support::WriteTokenizerFiles(dir_.path(), files, where);
    return Tokenizer(dir_.path());
  }
  test_support::TempDir dir_;
};

// Added tokens are found before any other step. At a given position the longest matching content
// wins, equal contents go to the first in list order, and matching is case-sensitive. AddedTokenId
// agrees: it gives 303 for <z> and -1 for a mere prefix.
TEST_F(SmallTokenizer, MatchesAddedTokensLongestFirstBeforeNormalisation) {
  TokenizerFiles files = ByteVocabulary();
  files.added_tokens = {{"<|im_start|>", 300, true},
                        {"<x>", 301, true},
                        {"<x>y", 302, true},
                        {"<z>", 303, true},
                        {"<z>", 304, true}};
  const Tokenizer tokenizer = Load(files);
  struct Case {
    const char* name;
    std::string text;
    Ids expected;
  };
  const Case cases[] = {
      {"marker then text", "<|im_start|>system\n", Concat({{300}, Bytes("system\n")})},
      {"marker inside user text", "say <|im_start|> now",
       Concat({Bytes("say "), {300}, Bytes(" now")})},
      {"the longer of two markers", "a<x>yb", Concat({Bytes("a"), {302}, Bytes("b")})},
      {"the shorter when the longer does not match", "a<x>b",
       Concat({Bytes("a"), {301}, Bytes("b")})},
      {"first in list order among equal contents", "<z>", {303}},
      {"markers are case-sensitive", "<X>", Bytes("<X>")},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer.Encode(c.text), c.expected);
  }
  EXPECT_EQ(tokenizer.AddedTokenId("<z>"), 303);
  EXPECT_EQ(tokenizer.AddedTokenId("<x>y"), 302);
  EXPECT_EQ(tokenizer.AddedTokenId("<x"), -1);
}

// Merge ranks follow AddMerge order: 1 2 is 0, 3 4 is 1, ab a is 2, a b is 3, c d is 4 and the
// space merge is 5. For abab only a b applies, and both occurrences merge at once into ab ab.
// Merging one occurrence at a time would give ab a b instead, and then ab a, at rank 2, would beat
// a b.
TEST_F(SmallTokenizer, NormalisesSplitsAndMerges) {
  TokenizerFiles files = ByteVocabulary();
  AddMerge(files, "1", "2");
  AddMerge(files, "3", "4");
  AddMerge(files, "ab", "a");  // lower rank than the pair it builds on
  AddMerge(files, "a", "b");
  AddMerge(files, "c", "d", /*in_vocab=*/false);
  AddMerge(files, "\xC4\xA0", "w");  // a space (byte-level U+0120) joined to the word after it
  // Removes q so that the dropping of a byte symbol missing from the vocabulary can be seen.
  files.vocab.erase(std::find_if(files.vocab.begin(), files.vocab.end(),
                                 [](const auto& entry) { return entry.first == "q"; }));
  const Tokenizer tokenizer = Load(files);
  const std::int32_t ab = VocabId(files, "ab");
  const std::int32_t space_w = VocabId(files, "\xC4\xA0w");
  struct Case {
    const char* name;
    std::string text;
    Ids expected;
  };
  const Case cases[] = {
      {"decomposed accent encodes as composed", "e\xCC\x81", Bytes("\xC3\xA9")},
      {"composed accent", "\xC3\xA9", Bytes("\xC3\xA9")},
      {"one digit per piece, so digit merges never apply", "1234", Bytes("1234")},
      {"both occurrences of the lowest pair merge in one step", "abab", {ab, ab}},
      {"a space joins the word after it", "x w", Concat({Bytes("x"), {space_w}})},
      {"a symbol missing from the vocabulary is dropped", "aqa", Bytes("aa")},
      {"a merged symbol missing from the vocabulary is dropped", "cd", {}},
      {"invalid UTF-8 is one piece of byte symbols", "a\xFF b", Bytes("a\xFF b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer.Encode(c.text), c.expected);
  }
}

// The merge loop straight from its definition: each step merges every occurrence of the
// lowest-ranked adjacent pair in one pass from the left.
std::vector<std::string> MergeByDefinition(std::vector<std::string> symbols,
                                           const std::map<std::string, int>& ranks) {
  // Each round, the scan finds the adjacent pair with the lowest rank. The pass then merges that
  // pair's non-overlapping occurrences from the left, so a a a with the merge a a becomes aa a.
  // The loop stops when no adjacent pair has a rank or one symbol remains.
  while (symbols.size() >= 2) {
    int best = -1;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto found = ranks.find(symbols[i] + " " + symbols[i + 1]);
      if (found != ranks.end() && (best < 0 || found->second < best)) {
        best = found->second;
        at = i;
      }
    }
    if (best < 0) break;
    const std::string left = symbols[at];
    const std::string right = symbols[at + 1];
    std::vector<std::string> next;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        next.push_back(left + right);
        ++i;
      } else {
        next.push_back(symbols[i]);
      }
    }
    symbols = std::move(next);
  }
  return symbols;
}

// Builds random merge tables over a, b and c, shuffled so that a merge can rank below the merges
// that build its parts. For each table, 200 random words must encode to the definition's symbols.
// ranks.emplace keeps the first rank of a repeated pair, matching how the loader treats a repeated
// merges line.
TEST_F(SmallTokenizer, MergesInRankOrderEvenWithInconsistentRanks) {
  std::mt19937 random(17);
  for (int table = 0; table < 8; ++table) {
    // Random merges over three letters, shuffled so that a merge may rank below its parts.
    TokenizerFiles files = ByteVocabulary();
    std::vector<std::string> pool = {"a", "b", "c"};
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int k = 0; k < 40; ++k) {
      const std::string left = pool[random() % pool.size()];
      const std::string right = pool[random() % pool.size()];
      pairs.emplace_back(left, right);
      if (std::find(pool.begin(), pool.end(), left + right) == pool.end())
        pool.push_back(left + right);
    }
    std::shuffle(pairs.begin(), pairs.end(), random);
    std::map<std::string, int> ranks;
    for (const auto& [left, right] : pairs) {
      ranks.emplace(left + " " + right, static_cast<int>(ranks.size()));
      AddMerge(files, left, right);
    }
    const Tokenizer tokenizer = Load(files);
    for (int w = 0; w < 200; ++w) {
      std::vector<std::string> symbols;
      std::string word;
      for (int k = 1 + static_cast<int>(random() % 40); k > 0; --k) {
        symbols.push_back(std::string(1, static_cast<char>('a' + random() % 3)));
        word += symbols.back();
      }
      Ids expected;
      // AddMerge put every merge result into the vocabulary, so each symbol the definition leaves
      // has an id.
      for (const auto& symbol : MergeByDefinition(symbols, ranks)) {
        expected.push_back(VocabId(files, symbol));
      }
      SCOPED_TRACE("table " + std::to_string(table) + " word " + word);
      EXPECT_EQ(tokenizer.Encode(word), expected);
    }
  }
}

// Special tokens are dropped only when skip_special is set. Added content is output as is, unless
// its characters are in the byte-level table; then they map back to bytes. When two added tokens
// share an id, the later one decides both the content and the special flag, so <new> survives
// skip_special. Negative and unassigned ids are skipped. A cut character at the end becomes one
// replacement, and each ill-formed byte in the middle becomes one.
TEST_F(SmallTokenizer, DecodesBytesAddedTokensAndRepairs) {
  TokenizerFiles files = ByteVocabulary();
  AddMerge(files, "\xC4\xA0", "w");
  files.added_tokens = {
      {"<s>", 300, true},    {"<asr_text>", 301, false}, {"<\xE6\x97\xA5>", 302, true},
      {"a b", 303, false},   {"<\xC3\xB6>", 304, false}, {"<old>", 305, true},
      {"<new>", 305, false}, {"<gap>", 310, true}};
  // Only tokenizer.json's list can give two added tokens one id.
  const Tokenizer tokenizer = Load(files, test_support::AddedTokensFile::kTokenizerJson);
  const std::int32_t space_w = VocabId(files, "\xC4\xA0w");
  struct Case {
    const char* name;
    Ids ids;
    bool skip_special;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", {}, false, ""},
      {"bytes and a merged symbol", Concat({Bytes("x"), {space_w}}), false, "x w"},
      {"special tokens skipped, others kept", {300, 'h', 301, 'i', 302}, true, "h<asr_text>i"},
      {"every added token kept", {300, 'h', 301}, false, "<s>h<asr_text>"},
      {"content outside the byte table is taken as is", {302, 303}, false, "<\xE6\x97\xA5>a b"},
      {"content inside the byte table maps to bytes", {304}, false, "<" + kReplacement + ">"},
      {"a shared id decodes as the later token", {305}, true, "<new>"},
      {"negative, unassigned and far ids are skipped", {-1, 'a', 307, 1000000, 'b'}, false, "ab"},
      {"a cut character ends in one replacement", Concat({Bytes("a\xE4\xBD\xA0\xE5\xA5")}), false,
       "a\xE4\xBD\xA0" + kReplacement},
      {"ill-formed bytes in the middle",
       Bytes("a\xC0\xAF"
             "b"),
       false, "a" + kReplacement + kReplacement + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenizer.Decode(c.ids, c.skip_special), c.expected);
  }
  EXPECT_EQ(tokenizer.AddedTokenId("<old>"), 305);
  EXPECT_EQ(tokenizer.AddedTokenId("<new>"), 305);
}

TEST_F(SmallTokenizer, OrdinaryTextInSpansNeverYieldsAnAddedTokenId) {
  // "ab" shares its id with an added token: plain Encode gives that id, spans spell it out.
  TokenizerFiles files = ByteVocabulary();
  AddMerge(files, "a", "b");
  files.added_tokens = {{"<x>", VocabId(files, "ab"), true}};
  const Tokenizer tokenizer = Load(files);
  // Plain Encode gives the shared id 256. In EncodeSpans, ordinary text never merges into an id
  // held by an added token, whether the span is template or client, while the template <x> still
  // becomes that id.
  EXPECT_EQ(tokenizer.Encode("ab"), Ids({256}));
  EXPECT_EQ(tokenizer.EncodeSpans({{"ab", true}}), Bytes("ab"));
  EXPECT_EQ(tokenizer.EncodeSpans({{"ab"}}), Bytes("ab"));
  EXPECT_EQ(tokenizer.EncodeSpans({{"<x>"}, {"<x>", true}}), Concat({{256}, Bytes("<x>")}));
}

// An added token with empty content is dropped on load. It cannot be looked up, never matches, and
// its id decodes to nothing.
TEST_F(SmallTokenizer, DropsAddedTokensWithEmptyContent) {
  TokenizerFiles files = ByteVocabulary();
  files.added_tokens = {{"", 300, true}, {"<s>", 301, true}};
  const Tokenizer tokenizer = Load(files);
  ASSERT_EQ(tokenizer.added_tokens().size(), 1u);
  EXPECT_EQ(tokenizer.AddedTokenId(""), -1);
  EXPECT_EQ(tokenizer.Encode("a<s>b"), Concat({Bytes("a"), {301}, Bytes("b")}));
  EXPECT_EQ(tokenizer.Decode({300, 'a'}, false), "a");
}

TEST_F(SmallTokenizer, ReadsTheDecoderKeyedByIdOrAsAList) {
  // Two added tokens at ids 0 and 1, the byte symbols after them: a list numbers its entries by
  // position, and both forms give the same tokenizer.
  TokenizerFiles files = ByteVocabulary();
  // Shifts every byte symbol up by two, so a becomes 'a' + 2, leaving ids 0 and 1 to the added
  // tokens.
  for (auto& [text, id] : files.vocab) id += 2;
  files.added_tokens = {{"<s>", 0, true}, {"<x>", 1, false}};
  for (const auto where : {test_support::AddedTokensFile::kTokenizerConfig,
                           test_support::AddedTokensFile::kTokenizerConfigList}) {
    SCOPED_TRACE(static_cast<int>(where));
    const Tokenizer tokenizer = Load(files, where);
    ASSERT_EQ(tokenizer.added_tokens().size(), 2u);
    EXPECT_EQ(tokenizer.AddedTokenId("<x>"), 1);
    EXPECT_EQ(tokenizer.Encode("<s>a<x>"), Ids({0, 'a' + 2, 1}));
    EXPECT_EQ(tokenizer.Decode({0, 'a' + 2, 1}, /*skip_special=*/true), "a<x>");
    EXPECT_EQ(tokenizer.Decode({0, 'a' + 2, 1}, /*skip_special=*/false), "<s>a<x>");
  }
}

// A tokenizer that was moved into must still hold both its added tokens and its vocabulary.
TEST_F(SmallTokenizer, MovesWithItsTables) {
  TokenizerFiles files = ByteVocabulary();
  files.added_tokens = {{"<s>", 300, true}};
  Tokenizer first = Load(files);
  Tokenizer second = std::move(first);
  EXPECT_EQ(second.Encode("<s>é"), Concat({{300}, Bytes("é")}));
}

}  // namespace
}  // namespace qwen3_asr
