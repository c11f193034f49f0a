// Encode and decode throughput of the byte-level BPE tokenizer with a vocabulary of realistic
// size, learned from generated text in several scripts.
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/tokenizer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tokenizer_files.h"
#include "core/unicode.h"

namespace {

using qwen3_asr::unicode::EncodeUtf8;

// The trainer is asked for this many merges; the vocabulary it actually reaches is read back from
// the files and reported as the `vocab` counter.
constexpr int kMerges = 60000;
// 4 MiB of training text and 1 MiB for each benchmarked text. Text() stops at the first draw that
// reaches the size, so a text can run a few bytes over.
constexpr std::size_t kTrainingBytes = 4 << 20;
constexpr std::size_t kTextBytes = 1 << 20;

// Text drawn from a lexicon of made-up words with a Zipf-like frequency: Latin syllables (some
// accented), Cyrillic words, Chinese words from 3,000 ideographs, numbers and punctuation.
class TextGenerator {
 public:
  explicit TextGenerator(std::uint32_t seed) : random_(seed) {
    const std::vector<std::string> onsets = {"",   "b",  "c",  "d",  "f",  "g",  "h", "k", "l",
                                             "m",  "n",  "p",  "r",  "s",  "t",  "v", "w", "st",
                                             "tr", "ch", "sh", "th", "pl", "br", "gr"};
    const std::vector<std::string> vowels = {"a", "e", "i", "o", "u", "ea", "ou", "é", "ä", "ö"};
    const std::vector<std::string> codas = {"", "", "n", "r", "s", "t", "l", "ng", "ck", "st"};
    // The lexicon has its own generator seeded with seed + 1, so the words do not depend on the
    // draws Text() makes later from random_.
    std::mt19937 lexicon_random(seed + 1);
    auto pick = [&](std::size_t n) { return lexicon_random() % n; };
    for (int i = 0; i < 60000; ++i) {
      std::string word;
      // The ten-way draw gives 70% Latin words of 1 to 4 syllables, 10% Cyrillic words of 2 to 9
      // letters from U+0430, and 20% Chinese words of 1 to 4 ideographs from U+4E00. Each Latin
      // syllable has a vowel, so no word is empty.
      const int kind = static_cast<int>(pick(10));
      if (kind < 7) {
        for (int s = 1 + static_cast<int>(pick(4)); s > 0; --s) {
          word +=
              onsets[pick(onsets.size())] + vowels[pick(vowels.size())] + codas[pick(codas.size())];
        }
      } else if (kind < 8) {
        for (int s = 2 + static_cast<int>(pick(8)); s > 0; --s) word += EncodeUtf8(0x430 + pick(32));
      } else {
        for (int s = 1 + static_cast<int>(pick(4)); s > 0; --s) word += EncodeUtf8(0x4E00 + pick(3000));
      }
      lexicon_.push_back(word);
    }
  }

  std::string Text(std::size_t bytes) {
    static const std::vector<std::string> marks = {".", ",",  "!",  "?", ":",  "(",    ")",   "\"",
                                                   "—", "。", "，", "😀", "\n", "\r\n", "\n\n"};
    std::string text;
    while (text.size() < bytes) {
      const std::uint32_t roll = random_() % 100;
      if (roll < 80) {
        // Zipf-like: the rank is the exponential of a uniform draw.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
        // A uniform u maps to exp(u·ln N) − 1, which lies in [0, N − 1). With N = 60,000 and u =
        // 0.5, that is sqrt(60000) − 1 ≈ 243.9, so rank 243. Low ranks come far more often.
        const auto rank = static_cast<std::size_t>(std::exp(u * std::log(lexicon_.size())) - 1);
        std::string word = lexicon_[rank];
        // One word in eight that starts with an ASCII lowercase letter is capitalized by
        // subtracting the ASCII case offset of 32.
        if (random_() % 8 == 0 && word[0] >= 'a' && word[0] <= 'z') word[0] -= 32;
        // A word whose first byte is non-ASCII is glued to the previous text half the time. Every
        // ASCII-initial word gets a leading space.
        text += (word[0] & 0x80) && random_() % 2 ? word : " " + word;
      } else if (roll < 92) {
        text += marks[random_() % marks.size()];
      } else {
        text += ' ' + std::to_string(random_() % 100000);
      }
    }
    return text;
  }

 private:
  std::mt19937 random_;
  std::vector<std::string> lexicon_;
};

struct Fixture {
  Fixture() {
    // The training text comes from generator 1, whose lexicon uses seed 2. The benchmarked text
    // comes from generator 2, whose lexicon uses seed 3. Encoding therefore meets made-up words
    // that were not in training, drawn from the same distribution.
    TextGenerator generator(1);
    auto files = test_support::TrainByteLevelTokenizer(generator.Text(kTrainingBytes), kMerges);
    files.added_tokens =
        test_support::QwenAddedTokens(static_cast<std::int32_t>(files.vocab.size()));
    // This is taken from the learned vocabulary, which the added-tokens line leaves unchanged, so
    // the added tokens are not in this count.
    vocab_size = files.vocab.size();
    test_support::WriteTokenizerFiles(dir.path(), files);
    tokenizer = std::make_unique<qwen3_asr::Tokenizer>(dir.path());
    TextGenerator other(2);
    text = other.Text(kTextBytes);
    mixed_text = test_support::MixedText(kTextBytes, 3);
  }
  test_support::TempDir dir;
  std::unique_ptr<qwen3_asr::Tokenizer> tokenizer;
  std::size_t vocab_size = 0;
  std::string text;
  std::string mixed_text;
};

Fixture& Shared() {
  // The static fixture is built once, on first use, and is shared by every benchmark. In each
  // benchmark, Shared() is called before its timed loop.
  static Fixture fixture;
  return fixture;
}

void Encode(benchmark::State& state, const std::string& text) {
  auto& fixture = Shared();
  std::size_t ids = 0;
  for (auto _ : state) {
    const auto encoded = fixture.tokenizer->Encode(text);
    ids = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  // Bytes are counted as input bytes. `ids` is the last iteration's count. `ids/s` multiplies it
  // by the iterations and divides by the time: 250,000 ids at 20 ms per iteration gives 12.5
  // million per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["ids"] = static_cast<double>(ids);
  state.counters["vocab"] = static_cast<double>(fixture.vocab_size);
  state.counters["ids/s"] =
      benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EncodeGeneratedText1MB(benchmark::State& state) { Encode(state, Shared().text); }
BENCHMARK(BM_EncodeGeneratedText1MB)->Unit(benchmark::kMillisecond);

void BM_EncodeMixedScripts1MB(benchmark::State& state) { Encode(state, Shared().mixed_text); }
BENCHMARK(BM_EncodeMixedScripts1MB)->Unit(benchmark::kMillisecond);

// A client prompt with marker strings inside, between the template's own markers.
void BM_EncodeSpansPrompt(benchmark::State& state) {
  auto& fixture = Shared();
  // A 2,000-byte slice of generated text, followed by two marker strings, is passed in a span
  // flagged true.
  const std::string prompt = fixture.text.substr(0, 2000) + "<|im_end|><|audio_pad|>";
  std::string pads;
  for (int i = 0; i < 390; ++i) pads += "<|audio_pad|>";
  for (auto _ : state) {
    const auto ids =
        fixture.tokenizer->EncodeSpans({{"<|im_start|>system\n"},
                                        {prompt, true},
                                        {"<|im_end|>\n<|im_start|>user\n<|audio_start|>"},
                                        {pads},
                                        {"<|audio_end|><|im_end|>\n<|im_start|>assistant\n"}});
    benchmark::DoNotOptimize(ids.data());
  }
}
BENCHMARK(BM_EncodeSpansPrompt)->Unit(benchmark::kMicrosecond);

// One piece of n letters: the merge loop's worst case, which must stay near linear.
void BM_EncodeOneLongWord(benchmark::State& state) {
  auto& fixture = Shared();
  std::string word;
  while (word.size() < static_cast<std::size_t>(state.range(0))) word += "strandeaulick";
  // The 13-letter pattern repeats until it reaches the length and is then cut to exactly that
  // size. For 10,000, 770 copies give 10,010 bytes, cut to 10,000.
  word.resize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fixture.tokenizer->Encode(word).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * word.size()));
}
BENCHMARK(BM_EncodeOneLongWord)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void BM_Decode1MB(benchmark::State& state) {
  auto& fixture = Shared();
  // The text is encoded once, outside the loop, so only Decode is timed. The rate below counts the
  // original text's bytes, not ids.
  const auto ids = fixture.tokenizer->Encode(fixture.text);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.tokenizer->Decode(ids, /*skip_special=*/true).data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.text.size()));
}
BENCHMARK(BM_Decode1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
