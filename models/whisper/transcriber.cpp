/*
 * Turns 16 kHz samples into text with a WhisperModel and its tokenizer. The constructor reads
 * tokenizer_config.json and generation_config.json to find the special token ids, the language
 * tokens and three additive score masks, and checks those ids against n_vocab and the longest
 * prompt against n_text_ctx. Transcribe builds one prompt (start, optional language and task,
 * no-timestamps), cuts the samples into 30-second windows zero-padded at the end, and runs
 * TranscribeWindow on each. TranscribeWindow encodes once, feeds the prompt through Decode with
 * fresh caches, then decodes one token at a time, queueing each step before reading the previous
 * token. Pick applies the masks and chooses greedily or by sampling; DecodeText drops special and
 * timestamp ids, and the trimmed window texts are joined with single spaces.
 */
#include "models/whisper/transcriber.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_port/text.h"
#include "core/checkpoint.h"
#include "core/mlx_runtime.h"

namespace whisper {

namespace mx = mlx::core;

namespace {

constexpr int kWindowSamples = 480000;  // 30 s at 16 kHz
// The model's own budget leaves this many of its text positions unused.
constexpr int kDefaultBudgetMargin = 16;

// Lower-cased ASCII; "<|xx|>" gives "xx".
std::string LanguageKey(const std::string& text) {
  std::string key = text;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The size test stops "<|" and "|>" from overlapping: "<|>" is kept whole, while "<||>" gives an
  // empty key and "<|EN|>" gives "en".
  if (key.size() > 3 && key.starts_with("<|") && key.ends_with("|>")) {
    return key.substr(2, key.size() - 4);
  }
  return key;
}

// English names mapped to codes; LanguageCode accepts a name only when the model's own languages_
// holds its code. Two names give "zh" and two give "tl".
const std::map<std::string, std::string>& LanguageNameToCode() {
  static const std::map<std::string, std::string> table = {
      {"english", "en"},    {"chinese", "zh"},     {"mandarin", "zh"},  {"cantonese", "yue"},
      {"japanese", "ja"},   {"korean", "ko"},      {"french", "fr"},    {"german", "de"},
      {"spanish", "es"},    {"italian", "it"},     {"portuguese", "pt"}, {"russian", "ru"},
      {"polish", "pl"},     {"turkish", "tr"},     {"dutch", "nl"},     {"arabic", "ar"},
      {"hindi", "hi"},      {"indonesian", "id"},  {"vietnamese", "vi"}, {"thai", "th"},
      {"ukrainian", "uk"},  {"swedish", "sv"},     {"czech", "cs"},     {"romanian", "ro"},
      {"hungarian", "hu"},  {"danish", "da"},      {"finnish", "fi"},   {"norwegian", "no"},
      {"hebrew", "he"},     {"greek", "el"},       {"tagalog", "tl"},   {"filipino", "tl"},
      {"malay", "ms"},      {"tamil", "ta"},       {"telugu", "te"},    {"bengali", "bn"},
      {"urdu", "ur"},
  };
  return table;
}

// Each pair replaces every occurrence left to right; what a pair inserts is not searched again
// by that pair.
std::string CleanUpTokenizationSpaces(std::string text) {
  static const std::pair<std::string_view, std::string_view> kReplacements[] = {
      {" .", "."},     {" ?", "?"},     {" !", "!"},     {" ,", ","},     {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"},   {" 's", "'s"},   {" 've", "'ve"}, {" 're", "'re"},
  };
  // Order matters, and each pair passes over the text once: "Hello , world ." becomes "Hello ,
  // world." on the " ." pass, then "Hello, world." on the " ," pass.
  for (const auto& [from, to] : kReplacements) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos;) {
      out.append(text, start, at - start).append(to);
      start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// -1e9 at every listed id inside the vocabulary; nothing when no id is inside.
std::optional<mx::array> SuppressionMask(const std::vector<int>& ids, int n_vocab) {
  // With n_vocab of zero or less no id passes the range test, so nullopt is returned before an
  // array of that shape is built.
  std::vector<float> mask(static_cast<std::size_t>(std::max(n_vocab, 0)), 0.0f);
  bool any = false;
  for (int id : ids) {
    if (id >= 0 && id < n_vocab) {
      mask[static_cast<std::size_t>(id)] = -1e9f;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  auto array = mx::array(mask.data(), {n_vocab}, mx::float32);
  // Evaluated once here; every Pick adds this same array to its scores.
  mx::eval(array);
  return array;
}

void CheckId(const std::string& key, int id, int n_vocab) {
  if (id < 0 || id >= n_vocab) {
    throw std::runtime_error(key + " " + std::to_string(id) + " is outside the vocabulary of " +
                             std::to_string(n_vocab) + " tokens");
  }
}

}  // namespace

WhisperTranscriber::WhisperTranscriber(const std::filesystem::path& directory)
    : model_(directory), tokenizer_(directory) {
  const auto tokenizer = qwen3_asr::ReadJson(directory / "tokenizer_config.json");
  clean_up_tokenization_spaces_ = tokenizer.value("clean_up_tokenization_spaces", true);

  // The added tokens are those of "added_tokens_decoder", which a Whisper directory must have
  // (the tokenizer alone would fall back on tokenizer.json), in the tokenizer's order. Every one
  // is special; the first id given for a content is the one looked up.
  static_cast<void>(tokenizer.at("added_tokens_decoder"));
  std::map<std::string, int> added;
  for (const auto& token : tokenizer_.added_tokens()) {
    added.emplace(token.content, token.id);
    special_ids_.insert(token.id);
  }

  const auto generation = qwen3_asr::ReadJson(directory / "generation_config.json");
  // A key in generation_config.json wins over the added token's id; when both are missing the
  // .value() calls below throw std::bad_optional_access.
  const auto id_of = [&](const char* key, const char* content) -> std::optional<int> {
    if (generation.is_object() && generation.contains(key)) return generation.at(key).get<int>();
    if (const auto found = added.find(content); found != added.end()) return found->second;
    return std::nullopt;
  };
  start_of_transcript_id_ = id_of("decoder_start_token_id", "<|startoftranscript|>").value();
  end_of_text_id_ = id_of("eos_token_id", "<|endoftext|>").value();
  no_timestamps_id_ = id_of("no_timestamps_token_id", "<|notimestamps|>").value();
  // Every id from here up to n_vocab counts as a timestamp: with no_timestamps 100 and n_vocab
  // 110, ids 101 to 109 are masked and dropped from text.
  first_timestamp_id_ = no_timestamps_id_ + 1;
  if (generation.contains("task_to_id")) {
    transcribe_id_ = generation.at("task_to_id").at("transcribe").get<int>();
  } else if (const auto found = added.find("<|transcribe|>"); found != added.end()) {
    transcribe_id_ = found->second;
  }

  if (generation.contains("lang_to_id")) {
    for (const auto& [key, value] : generation.at("lang_to_id").items()) {
      // Keys are normalized, so "<|en|>" and "EN" both land on "en".
      languages_[LanguageKey(key)] = value.get<int>();
    }
  }
  // Added tokens of two or three lowercase letters in brackets, such as "<|yue|>", also count as
  // languages and override a lang_to_id entry for the same code.
  for (const auto& [content, id] : added) {
    const bool bracketed = content.size() >= 5 && content.size() <= 7 &&
                           content.starts_with("<|") && content.ends_with("|>");
    if (!bracketed) continue;
    const std::string letters = content.substr(2, content.size() - 4);
    if (std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      languages_[letters] = id;
    }
  }
  // Without an explicit flag, a model is multilingual exactly when some language token was found.
  is_multilingual_ = generation.contains("is_multilingual")
                         ? generation.at("is_multilingual").get<bool>()
                         : !languages_.empty();

  special_ids_.insert({start_of_transcript_id_, end_of_text_id_, no_timestamps_id_});
  if (transcribe_id_) special_ids_.insert(*transcribe_id_);
  for (const auto& [code, id] : languages_) special_ids_.insert(id);

  // Every id the prompt or the stop test feeds the decoder indexes its embedding table, and
  // every prompt position its position table: both are checked here, not at run time.
  const auto& config = model_.config();
  CheckId("decoder_start_token_id", start_of_transcript_id_, config.n_vocab);
  CheckId("eos_token_id", end_of_text_id_, config.n_vocab);
  CheckId("no_timestamps_token_id", no_timestamps_id_, config.n_vocab);
  if (transcribe_id_) CheckId("task_to_id transcribe", *transcribe_id_, config.n_vocab);
  for (const auto& [code, id] : languages_) CheckId("language " + code, id, config.n_vocab);
  // Start and no-timestamps always, plus language and task when Transcribe could add them; with
  // both, 4 tokens need n_text_ctx of at least 5.
  const int longest_prompt =
      2 + (is_multilingual_ && !languages_.empty() ? 1 : 0) + (is_multilingual_ && transcribe_id_ ? 1 : 0);
  if (config.n_text_ctx < longest_prompt + 1) {
    throw std::runtime_error("config.json n_text_ctx " + std::to_string(config.n_text_ctx) +
                             " leaves no room for a prompt of " + std::to_string(longest_prompt) +
                             " tokens and one more");
  }

  // Without begin_suppress_tokens only end-of-text is suppressed, so the first generated token
  // cannot end the window.
  begin_suppression_ = SuppressionMask(
      generation.value("begin_suppress_tokens", std::vector<int>{end_of_text_id_}),
      config.n_vocab);
  suppression_ =
      SuppressionMask(generation.value("suppress_tokens", std::vector<int>{}), config.n_vocab);
  std::vector<int> timestamps;
  for (int id = first_timestamp_id_; id < config.n_vocab; ++id) timestamps.push_back(id);
  // The prompt always asks for no timestamps, so timestamp ids are masked at every step; nullopt
  // when no id lies past no_timestamps.
  timestamps_ = SuppressionMask(timestamps, config.n_vocab);
}

std::optional<std::string> WhisperTranscriber::LanguageCode(const std::string& requested) const {
  // " French " becomes "french" and then "fr", and "<|FR|>" becomes "fr", either one accepted only
  // when the model has that language.
  const std::string key = LanguageKey(app_port::TrimWhitespace(requested, /*newlines=*/true));
  if (key.empty()) return std::nullopt;
  if (languages_.count(key)) return key;
  const auto& names = LanguageNameToCode();
  if (const auto found = names.find(key); found != names.end() && languages_.count(found->second)) {
    return found->second;
  }
  return std::nullopt;
}

std::string WhisperTranscriber::DecodeText(const std::vector<int>& ids) const {
  std::vector<std::int32_t> kept;
  for (int id : ids) {
    // Negative, timestamp and special ids are dropped before decoding.
    if (id >= 0 && id < first_timestamp_id_ && !special_ids_.count(id)) kept.push_back(id);
  }
  std::string text = tokenizer_.Decode(kept, /*skip_special=*/true);
  return clean_up_tokenization_spaces_ ? CleanUpTokenizationSpaces(std::move(text)) : text;
}

mx::array WhisperTranscriber::Pick(const mx::array& logits, bool first_step,
                                   float temperature) const {
  // Each mask lowers its entries by 1e9, so argmax and sampling pass over them.
  auto scores = mx::astype(logits, mx::float32);
  if (first_step && begin_suppression_) scores = mx::add(scores, *begin_suppression_);
  if (suppression_) scores = mx::add(scores, *suppression_);
  if (timestamps_) scores = mx::add(scores, *timestamps_);
  // A temperature of zero or less is greedy; otherwise the scores divided by it are sampled,
  // reshaped to a scalar like argmax's result.
  if (temperature <= 0.0f) return mx::argmax(scores);
  scores = mx::divide(scores, mx::array(temperature, scores.dtype()));
  return mx::reshape(mx::random::categorical(mx::expand_dims(scores, 0), /*axis=*/-1), {});
}

WindowResult WhisperTranscriber::TranscribeWindow(const std::vector<float>& window,
                                                  const std::vector<int>& prompt, int budget,
                                                  float temperature,
                                                  const std::atomic<bool>& cancel) const {
  const qwen3_asr::QueuedWorkGuard in_flight;
  const auto encoded = model_.Encode(window);
  // Fresh caches for each window; the prompt decode at offset 0 fills them.
  std::vector<DecoderLayerCache> caches(static_cast<std::size_t>(model_.config().n_text_layer));
  const int prompt_length = static_cast<int>(prompt.size());
  auto logits = model_.Decode(mx::array(prompt.data(), {1, prompt_length}, mx::int32), 0,
                              encoded, caches);
  auto next = Pick(logits, /*first_step=*/true, temperature);
  mx::async_eval(next);
  if (cancel.load()) throw qwen3_asr::TranscriptionCancelled();

  WindowResult result;
  std::vector<int> kept;
  for (int i = 0;; ++i) {
    // The budget counts tokens read: with a budget of 3, tokens 0 to 2 are read and steps are
    // queued only for i of 0 and 1, so no Decode runs past the last token read. End-of-text stops
    // before this test and leaves reached_budget false.
    if (i == budget) {
      result.reached_budget = true;
      break;
    }
    const auto current = next;
    // The next step is queued before this token is read, so the model computes it while the
    // host waits.
    if (i + 1 < budget) {
      // Token i sits right after the prompt; with the budget Transcribe sets, the largest offset
      // is n_text_ctx − 3, so positions stay inside the table.
      logits = model_.Decode(mx::reshape(mx::astype(current, mx::int32), {1, 1}),
                             prompt_length + i, encoded, caches);
      next = Pick(logits, /*first_step=*/false, temperature);
      mx::async_eval(next);
    }
    // item waits for this token's evaluation, while the step queued above keeps the model busy.
    const int token = mx::astype(current, mx::int32).item<int>();
    // End-of-text ends the window and is not kept or counted.
    if (token == end_of_text_id_) break;
    kept.push_back(token);
    if (cancel.load()) throw qwen3_asr::TranscriptionCancelled();
  }
  result.text = DecodeText(kept);
  result.generated_token_count = static_cast<int>(kept.size());
  return result;
}

qwen3_asr::TranscriptionResult WhisperTranscriber::Transcribe(
    const std::vector<float>& samples, const WhisperOptions& options,
    const std::atomic<bool>& cancel) const {
  qwen3_asr::TranscriptionResult result;
  std::vector<int> prompt = {start_of_transcript_id_};
  if (is_multilingual_) {
    const auto language = LanguageCode(options.language);
    if (language) {
      result.language = *language;
      prompt.push_back(languages_.at(*language));
    }
    if (transcribe_id_) prompt.push_back(*transcribe_id_);
  }
  prompt.push_back(no_timestamps_id_);

  const int n_text_ctx = model_.config().n_text_ctx;
  // Zero asks for the default: with n_text_ctx 448 and a 4-token prompt, the limit is 432 and the
  // room is 443, so the budget is 432. A negative request gives a budget of 1.
  const int limit =
      options.max_new_tokens != 0 ? options.max_new_tokens : n_text_ctx - kDefaultBudgetMargin;
  const int budget =
      std::max(1, std::min(n_text_ctx - 1 - static_cast<int>(prompt.size()), limit));

  // Rounded up and at least one: 960,001 samples give three windows, the last holding one sample,
  // and no samples give one silent window.
  const std::size_t windows =
      std::max<std::size_t>(1, (samples.size() + kWindowSamples - 1) / kWindowSamples);
  bool reached_budget = false;
  for (std::size_t w = 0; w < windows; ++w) {
    if (cancel.load()) throw qwen3_asr::TranscriptionCancelled();
    // Every window is padded with zeros to 480,000 samples, the full encoder length.
    std::vector<float> window(kWindowSamples, 0.0f);
    const std::size_t begin = w * kWindowSamples;
    const std::size_t end = std::min(samples.size(), begin + kWindowSamples);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(begin),
              samples.begin() + static_cast<std::ptrdiff_t>(end), window.begin());
    const auto r = TranscribeWindow(window, prompt, budget, options.temperature, cancel);
    const std::string text = app_port::TrimWhitespace(r.text, /*newlines=*/true);
    if (!text.empty()) {
      if (!result.text.empty()) result.text += ' ';
      result.text += text;
    }
    result.generated_token_count += r.generated_token_count;
    // Any window that ran out of budget marks the whole result as cut for length.
    reached_budget = reached_budget || r.reached_budget;
  }
  result.finish_reason = reached_budget ? qwen3_asr::FinishReason::kLength
                                        : qwen3_asr::FinishReason::kStop;
  return result;
}

}  // namespace whisper
