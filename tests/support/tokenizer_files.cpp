/*
 * Builds the files of small byte-level BPE tokenizers for tests and writes them to disk. A fixed
 * table maps each byte to a printable character. TrainByteLevelTokenizer cuts a corpus into
 * counted words, starts each word as byte ids, and keeps merging the most frequent adjacent pair,
 * recording merges and new symbol texts. WordVocabulary instead derives merges directly from given
 * words. SmallQwenTokenizer pairs training with the Qwen marker tokens, WriteTokenizerFiles turns
 * a TokenizerFiles into vocab.json, merges.txt and the JSON configs, and MixedText makes seeded
 * multilingual input.
 */
#include "tests/support/tokenizer_files.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <queue>
#include <random>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tests/support/model_dir.h"
#include "core/unicode.h"

namespace test_support {
namespace {

// The printable stand-in of every byte (all of them below U+0800).
const std::vector<std::string>& ByteSymbols() {
  // The table is built once, on the first call. A byte that is printable ASCII, or lies in
  // 0xA1–0xAC or 0xAE–0xFF, stands for itself as a code point. Every other byte takes the next
  // spare code point from 256 upward, in byte order. Bytes 0 to 32 are the first 33 such bytes, so
  // the space (32) gets 256 + 32 = 288, U+0120. The 68 remapped bytes end at 323, so each symbol
  // is one or two UTF-8 bytes.
  static const std::vector<std::string> symbols = [] {
    std::vector<std::string> out(256);
    std::uint32_t spare = 256;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const bool visible = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      out[b] = qwen3_asr::unicode::EncodeUtf8(visible ? b : spare++);
    }
    return out;
  }();
  return symbols;
}

enum class ByteClass { kLetter, kDigit, kSpace, kLineBreak, kOther };

// Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character stays inside the letter run
// around it. Tab groups with space, and CR groups with LF.
ByteClass Classify(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80) return ByteClass::kLetter;
  if (b >= '0' && b <= '9') return ByteClass::kDigit;
  if (b == '\n' || b == '\r') return ByteClass::kLineBreak;
  if (b == ' ' || b == '\t') return ByteClass::kSpace;
  return ByteClass::kOther;
}

// Cuts text into training words: a letter run with at most one character before it, single
// digits, punctuation runs with one space before them, and runs of white space.
std::map<std::string, std::int64_t> CountWords(std::string_view text) {
  std::map<std::string, std::int64_t> counts;
  std::size_t p = 0;
  // Returns the first index at or after `from` whose class differs from `kind`, or the text length
  // if there is none.
  auto run = [&](std::size_t from, ByteClass kind) {
    std::size_t q = from;
    while (q < text.size() && Classify(static_cast<unsigned char>(text[q])) == kind) ++q;
    return q;
  };
  while (p < text.size()) {
    const ByteClass here = Classify(static_cast<unsigned char>(text[p]));
    // A single space, tab or punctuation byte that is directly followed by a letter joins the
    // letter run after it. A line break, digit or letter never does.
    const bool before_letters =
        p + 1 < text.size() && here != ByteClass::kLetter && here != ByteClass::kDigit &&
        here != ByteClass::kLineBreak &&
        Classify(static_cast<unsigned char>(text[p + 1])) == ByteClass::kLetter;
    // Digits keep the default one-byte word. Traced on "Hi, 42 you": "Hi", then "," (its next byte
    // is a space), " ", "4", "2", " you".
    std::size_t end = p + 1;
    if (before_letters) {
      end = run(p + 1, ByteClass::kLetter);
    } else if (here == ByteClass::kLetter || here == ByteClass::kSpace ||
               here == ByteClass::kLineBreak || here == ByteClass::kOther) {
      end = run(p, here);
    }
    // The map keeps words sorted, so training visits them in byte order and the same corpus gives
    // the same merges.
    ++counts[std::string(text.substr(p, end - p))];
    p = end;
  }
  return counts;
}

// Pair of symbol ids as one key.
std::uint64_t PairKey(std::int32_t a, std::int32_t b) {
  // The left id fills the high 32 bits and the right id the low 32, so comparing keys orders pairs
  // by left id, then right id. Ids here are never negative.
  return (static_cast<std::uint64_t>(a) << 32) | static_cast<std::uint32_t>(b);
}

}  // namespace

std::string ByteLevelText(std::string_view bytes) {
  std::string out;
  // Each input byte is replaced by its table symbol; for example, a space becomes U+0120.
  for (unsigned char b : bytes) out += ByteSymbols()[b];
  return out;
}

TokenizerFiles TrainByteLevelTokenizer(std::string_view corpus, int merge_count) {
  TokenizerFiles files;
  // Ids 0–255 are the byte values, and each new symbol text gets the next id, its index in
  // symbol_text. So symbol_text also serves as the id-to-text table.
  std::vector<std::string> symbol_text = ByteSymbols();
  std::unordered_map<std::string, std::int32_t> symbol_id;
  for (std::int32_t b = 0; b < 256; ++b) symbol_id[symbol_text[b]] = b;

  std::vector<std::vector<std::int32_t>> words;
  std::vector<std::int64_t> word_counts;
  // Each distinct word is held once, as a list of symbol ids that starts as its raw bytes,
  // weighted by its corpus count.
  for (const auto& [word, count] : CountWords(corpus)) {
    std::vector<std::int32_t> symbols;
    for (unsigned char b : word) symbols.push_back(b);
    words.push_back(std::move(symbols));
    word_counts.push_back(count);
  }

  // Pair counts with the words they occur in, and a queue of (count, pair) with stale entries
  // skipped: the most frequent pair goes first, the smaller key among equals.
  std::unordered_map<std::uint64_t, std::int64_t> pair_counts;
  // Lists the words that held a pair when it was counted. A word can appear more than once here,
  // and the merge loop skips the repeats.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> pair_words;
  using Entry = std::tuple<std::int64_t, std::uint64_t>;
  // The comparator ranks a lower count, or an equal count with a larger key, as lower priority.
  // The top is therefore the highest count with the smallest key.
  auto order = [](const Entry& a, const Entry& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b)
                                            : std::get<1>(a) > std::get<1>(b);
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(order)> queue(order);
  // Adds (sign +1) or removes (sign −1) every adjacent pair of word w, weighted by the word's
  // count. Only additions record the word and push an entry carrying the new total, so every
  // increase leaves a queue entry with that value. Removals leave older entries behind as stale.
  auto count_pairs = [&](std::size_t w, int sign) {
    const auto& symbols = words[w];
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const std::uint64_t key = PairKey(symbols[i], symbols[i + 1]);
      const std::int64_t count = pair_counts[key] += sign * word_counts[w];
      if (sign > 0) {
        pair_words[key].push_back(w);
        queue.emplace(count, key);
      }
    }
  };
  for (std::size_t w = 0; w < words.size(); ++w) count_pairs(w, +1);

  // Holds the merge number that last rewrote each word. SIZE_MAX matches no merge number, and
  // merge numbers start at 1 when compared.
  std::vector<std::size_t> last_seen(words.size(), SIZE_MAX);
  for (int merge = 0; merge < merge_count && !queue.empty();) {
    const auto [count, key] = queue.top();
    queue.pop();
    // Every live count has a queue entry of that value. So when the top holds less than 2, no pair
    // occurs twice and training stops.
    if (count < 2) break;
    // An entry is stale once its pair's count has changed; a smaller count goes back in line.
    if (const std::int64_t current = pair_counts[key]; current != count) {
      if (current > 0 && current < count) queue.emplace(current, key);
      continue;
    }
    const auto a = static_cast<std::int32_t>(key >> 32);
    const auto b = static_cast<std::int32_t>(key & 0xFFFFFFFFu);
    const std::string merged_text = symbol_text[a] + symbol_text[b];
    // Two different pairs can spell the same text, for example ("ab", "c") and ("a", "bc").
    // emplace then returns the existing id, so the vocabulary keeps each text once while merges
    // lists both.
    auto [found, added] =
        symbol_id.emplace(merged_text, static_cast<std::int32_t>(symbol_text.size()));
    if (added) symbol_text.push_back(merged_text);
    const std::int32_t merged = found->second;
    // Merges are appended in the order they are chosen, which is the rank order that merges.txt
    // uses.
    files.merges.push_back(symbol_text[a] + " " + symbol_text[b]);
    ++merge;

    // Moving the list into a local keeps it valid while count_pairs inserts new keys into
    // pair_words below.
    const std::vector<std::size_t> affected = std::move(pair_words[key]);
    pair_words.erase(key);
    for (std::size_t w : affected) {
      // A word listed several times is rewritten only once per merge.
      if (last_seen[w] == static_cast<std::size_t>(merge)) continue;
      last_seen[w] = static_cast<std::size_t>(merge);
      // The word's old pairs are removed before the rewrite and its new pairs added after it. This
      // keeps pair_counts equal to the pair counts of the current words.
      count_pairs(w, -1);
      std::vector<std::int32_t> rebuilt;
      const auto& symbols = words[w];
      // Replaces non-overlapping occurrences from left to right: with pair (x, x), the word x x x
      // becomes [xx, x].
      for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i + 1 < symbols.size() && symbols[i] == a && symbols[i + 1] == b) {
          rebuilt.push_back(merged);
          ++i;
        } else {
          rebuilt.push_back(symbols[i]);
        }
      }
      words[w] = std::move(rebuilt);
      count_pairs(w, +1);
    }
  }

  // Ids are positions in symbol_text, so the vocabulary lists the 256 byte symbols, then one entry
  // per new merged text.
  for (std::size_t id = 0; id < symbol_text.size(); ++id) {
    files.vocab.emplace_back(symbol_text[id], static_cast<std::int32_t>(id));
  }
  return files;
}

std::vector<AddedTokenEntry> QwenAddedTokens(std::int32_t first_id) {
  const char* contents[] = {"<|endoftext|>", "<|im_start|>",  "<|im_end|>", "<|audio_start|>",
                            "<|audio_end|>", "<|audio_pad|>", "<asr_text>"};
  std::vector<AddedTokenEntry> tokens;
  for (const char* content : contents) {
    // Ids run consecutively from first_id in the listed order, and only "<asr_text>" is not
    // special. With first_id 500, "<|endoftext|>" gets 500 and "<asr_text>" gets 506.
    tokens.push_back({content, first_id++, std::string(content) != "<asr_text>"});
  }
  return tokens;
}

TokenizerFiles WordVocabulary(const std::vector<std::string>& words) {
  TokenizerFiles files;
  std::vector<std::string> texts;
  // Ids 0–255 are the byte symbols, so each text's id is its index in texts.
  for (int b = 0; b < 256; ++b) texts.push_back(ByteSymbols()[static_cast<std::size_t>(b)]);
  for (const auto& word : words) {
    // Byte-level characters of the word (each one or two bytes of UTF-8 here).
    std::vector<std::string> symbols;
    for (std::size_t i = 0; i < word.size();) {
      // Words are taken to be in byte-level spelling already, where every character is below
      // U+0800. A lead byte under 0x80 is one byte, and any other starts a two-byte character.
      const std::size_t length = static_cast<unsigned char>(word[i]) < 0x80 ? 1 : 2;
      symbols.push_back(word.substr(i, length));
      i += length;
    }
    std::string prefix = symbols.front();
    // Merges grow each word from the left: for symbols Ġ, t, h, e the merges are "Ġ t", "Ġt h" and
    // "Ġth e", and the new texts are Ġt, Ġth and Ġthe. Linear searches keep each merge and each
    // text once, at its first position across words.
    for (std::size_t i = 1; i < symbols.size(); ++i) {
      const std::string merge = prefix + " " + symbols[i];
      prefix += symbols[i];
      if (std::find(files.merges.begin(), files.merges.end(), merge) == files.merges.end()) {
        files.merges.push_back(merge);
      }
      if (std::find(texts.begin(), texts.end(), prefix) == texts.end()) texts.push_back(prefix);
    }
  }
  for (std::size_t id = 0; id < texts.size(); ++id) {
    files.vocab.emplace_back(texts[id], static_cast<std::int32_t>(id));
  }
  return files;
}

TokenizerFiles SmallQwenTokenizer() {
  const std::string corpus =
      "system\nuser\nassistant\nlanguage English language Chinese language None "
      "The quick brown fox jumps over the lazy dog. Hello world, hello there! "
      "This is a test of the speech recognition system. It's a good day, isn't it? "
      "We transcribe the audio and return the text. 0123456789 ";
  std::string repeated;
  // Four copies multiply word counts, so most pairs seen once in the text still reach the training
  // threshold of 2. At most 300 merges are learned.
  for (int i = 0; i < 4; ++i) repeated += corpus;
  TokenizerFiles files = TrainByteLevelTokenizer(repeated, 300);
  // The markers are numbered right after the trained vocabulary, so their ids never collide with
  // symbol ids.
  files.added_tokens = QwenAddedTokens(static_cast<std::int32_t>(files.vocab.size()));
  return files;
}

void WriteTokenizerFiles(const std::filesystem::path& dir, const TokenizerFiles& files,
                         AddedTokensFile where) {
  nlohmann::json vocab = nlohmann::json::object();
  // vocab.json maps each symbol text to its id.
  for (const auto& [text, id] : files.vocab) vocab[text] = id;
  WriteJson(dir / "vocab.json", vocab);

  std::ofstream merges(dir / "merges.txt", std::ios::binary);
  // The header line comes first. Each later line is one merge, and its line order is its rank.
  merges << "#version: 0.2\n";
  for (const std::string& merge : files.merges) merges << merge << '\n';
  if (!merges) throw std::runtime_error("cannot write " + (dir / "merges.txt").string());

  // This config is written in every mode; the three branches below differ only in where the added
  // tokens go.
  nlohmann::json config = {{"model_max_length", 131072}, {"tokenizer_class", "Qwen2Tokenizer"}};
  const auto decoder_entry = [](const AddedTokenEntry& token) {
    return nlohmann::json{{"content", token.content}, {"lstrip", false},
                          {"normalized", false},      {"rstrip", false},
                          {"single_word", false},     {"special", token.special}};
  };
  // In keyed mode, an object maps each decimal id string to the token's flags, for example "500"
  // for id 500.
  if (where == AddedTokensFile::kTokenizerConfig) {
    nlohmann::json decoder = nlohmann::json::object();
    for (const auto& token : files.added_tokens) {
      decoder[std::to_string(token.id)] = decoder_entry(token);
    }
    config["added_tokens_decoder"] = decoder;
  } else if (where == AddedTokensFile::kTokenizerConfigList) {
    nlohmann::json decoder = nlohmann::json::array();
    for (const auto& token : files.added_tokens) {
      // A list carries ids only by position, so each token's id must equal its index. Otherwise
      // std::invalid_argument is thrown before tokenizer_config.json is written.
      if (token.id != static_cast<std::int32_t>(decoder.size())) {
        throw std::invalid_argument("a list of added tokens needs the ids 0, 1, 2, ... in order");
      }
      decoder.push_back(decoder_entry(token));
    }
    config["added_tokens_decoder"] = decoder;
  } else {
    nlohmann::json added = nlohmann::json::array();
    for (const auto& token : files.added_tokens) {
      added.push_back({{"id", token.id},
                       {"content", token.content},
                       {"single_word", false},
                       {"lstrip", false},
                       {"rstrip", false},
                       {"normalized", false},
                       {"special", token.special}});
    }
    // In this mode the added tokens carry explicit ids in tokenizer.json, and
    // tokenizer_config.json gets no added_tokens_decoder.
    WriteJson(dir / "tokenizer.json", {{"version", "1.0"}, {"added_tokens", added}});
  }
  WriteJson(dir / "tokenizer_config.json", config);
}

std::string MixedText(std::size_t bytes, std::uint32_t seed) {
  static const std::vector<std::string> words = {"the",
                                                 "of",
                                                 "and",
                                                 "to",
                                                 "in",
                                                 "is",
                                                 "was",
                                                 "for",
                                                 "speech",
                                                 "model",
                                                 "text",
                                                 "audio",
                                                 "token",
                                                 "language",
                                                 "system",
                                                 "people",
                                                 "time",
                                                 "year",
                                                 "world",
                                                 "between",
                                                 "through",
                                                 "recognise",
                                                 "another",
                                                 "window",
                                                 "café",
                                                 "naïve",
                                                 "über",
                                                 "façade",
                                                 "señor",
                                                 "Ελλάδα",
                                                 "Москва",
                                                 "español",
                                                 "e\xCC\x81t\xC3\xA9",
                                                 "A\xCC\x8Angstr\xC3\xB6m",
                                                 "n\xCC\x83o",
                                                 "don't",
                                                 "we'll",
                                                 "It's",
                                                 "你好世界",
                                                 "日本語のテキスト",
                                                 "한국어",
                                                 "مرحبا",
                                                 "שלום",
                                                 "नमस्ते",
                                                 "Ångström",
                                                 "ﬁne"};
  static const std::vector<std::string> marks = {
      ".",       ",", "!",  "?", "...", ":",  ";",  "—",    "«",        "»",
      "(",       ")", "\"", "-", "/",   "&",  "$",  "😀",    "👍🏽", "👨‍👩‍👧",
      "🇫🇮",      "½", "²",  "Ⅻ", "٣",   "\t", "\n", "\r\n", "\n\n",     "   ",
      "\xC2\xA0"};
  // The same seed gives the same text with the same standard library, since each library chooses
  // its own std::uniform_int_distribution algorithm.
  std::mt19937 random(seed);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::string text;
  // Pieces are appended until the length reaches `bytes`, so the result can run past it by up to
  // one piece. A request of 0 gives the empty string.
  while (text.size() < bytes) {
    // Of ten equally likely kinds, six add a word, two add a mark from the list and two add a
    // number.
    const std::size_t kind = pick(10);
    if (kind < 6) {
      std::string word = words[pick(words.size())];
      // One word in five is capitalised when its first byte is an ASCII lowercase letter, by
      // subtracting 32, the ASCII case offset. One word in six is joined to the text before it
      // with no space.
      if (pick(5) == 0 && word[0] >= 'a' && word[0] <= 'z')
        word[0] = static_cast<char>(word[0] - 32);
      text += (pick(6) == 0 ? "" : " ") + word;
    } else if (kind < 8) {
      text += marks[pick(marks.size())];
    } else {
      if (pick(2) == 0) text += ' ';
      // Each number has 1 to 6 random digits, with a leading space half the time.
      const std::size_t digits = 1 + pick(6);
      for (std::size_t i = 0; i < digits; ++i) text += static_cast<char>('0' + pick(10));
    }
  }
  return text;
}

}  // namespace test_support
