/*
 * Speech to text with the Cohere model. Transcribe turns the language into a fixed prompt, then
 * cuts the audio either by energy (EnergyCuts) or by VAD speech ranges. PlanPieces sizes each
 * piece, and TranscribeChunk transcribes the pieces in order while one shared token budget
 * shrinks. TranscribeChunk encodes a piece once and decodes the prompt through per-layer caches.
 * It then generates one token per step, queuing each step's successor before reading that step's
 * token. The constructor reads the added tokens from tokenizer_config.json and rejects prompt
 * tokens whose ids fall outside the embedding table.
 */
#include "models/cohere_stt/transcriber.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app_port/text.h"
#include "core/mlx_runtime.h"

namespace cohere_stt {
namespace {

namespace mx = mlx::core;

constexpr float kSampleRate = 16000.0f;
constexpr std::int64_t kEnergyWindow = 1600;   // 0.1 s
constexpr std::int64_t kSearchReach = 80000;   // 5 s to either side of a nominal boundary
constexpr std::int64_t kMinimumPiece = 16000;  // 1 s: every cut piece but the last
// The longest a piece is padded to: the 16-bit samples of the largest upload (256 MiB), 2 h 20 min.
// A larger minimum (1e30 s fits a float) would ask for more memory than any recording could.
constexpr std::int64_t kLongestPad = std::int64_t{1} << 27;

// Each language's name and code, both mapping to the code.
const std::map<std::string, std::string>& LanguageTable() {
  // The table is built once, on the first call, by the immediately invoked lambda.
  static const std::map<std::string, std::string> table = [] {
    const std::pair<const char*, const char*> languages[] = {
        {"english", "en"},    {"french", "fr"},     {"german", "de"},   {"spanish", "es"},
        {"italian", "it"},    {"portuguese", "pt"}, {"dutch", "nl"},    {"polish", "pl"},
        {"greek", "el"},      {"arabic", "ar"},     {"japanese", "ja"}, {"chinese", "zh"},
        {"vietnamese", "vi"}, {"korean", "ko"}};
    std::map<std::string, std::string> entries;
    for (const auto& [name, code] : languages) {
      entries.emplace(name, code);
      // Each code also maps to itself, so a lowered "EN" is found as well as "english".
      entries.emplace(code, code);
    }
    return entries;
  }();
  return table;
}

// The prompt's fixed tokens around the language token, in prompt order.
const char* const kLeadingTokens[] = {"<|startofcontext|>", "<|startoftranscript|>",
                                      "<|emo:undefined|>"};
const char* const kTrailingTokens[] = {"<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};

// Seconds times the sample rate in single precision, truncated toward zero and kept within
// [0, 2^62]: a client's huge or negative duration neither overflows nor wraps.
std::int64_t SampleCount(float seconds) {
  const float samples = seconds * kSampleRate;
  // The negated comparison sends NaN, zero and negatives to 0.
  if (!(samples > 0.0f)) return 0;  // NaN too
  // 4.6e18 is just under 2^63; clamping before the cast keeps the float-to-integer conversion
  // within range.
  if (samples >= 4.6e18f) return std::int64_t{1} << 62;
  return static_cast<std::int64_t>(samples);
}

// The start of the earliest quietest 0.1 s window of [lo, hi) plus half a window: the sum of
// squares runs in single precision, each step adding the entering square minus the leaving one.
std::int64_t QuietestPoint(const std::vector<float>& x, std::int64_t lo, std::int64_t hi) {
  float sum = 0.0f;
  // Precondition: [lo, lo + 1600) lies within x; EnergyCuts calls this only when hi − lo exceeds
  // one window.
  for (std::int64_t i = lo; i < lo + kEnergyWindow; ++i) sum += x[i] * x[i];
  // 0.000625 is 1/1600, so this is the mean square of the window.
  float best = sum * 0.000625f;
  std::int64_t best_offset = 0;
  // The last offset puts the window's end exactly at hi; with hi − lo = 1700, offsets run from 0
  // to 100.
  for (std::int64_t offset = 1; offset <= hi - lo - kEnergyWindow; ++offset) {
    const float entering = x[lo + offset + kEnergyWindow - 1];
    const float leaving = x[lo + offset - 1];
    const float change = entering * entering - leaving * leaving;
    sum += change;
    const float mean = sum * 0.000625f;
    // The strict comparison keeps the earliest of equally quiet windows.
    if (mean < best) {
      best = mean;
      best_offset = offset;
    }
  }
  return lo + best_offset + kEnergyWindow / 2;
}

mx::array Sample(const mx::array& logits, float temperature) {
  // Zero temperature takes the argmax. Otherwise the scaled logits are sampled, given a batch axis
  // and reshaped to a scalar, which needs a single row of scores. The sampled index is cast to
  // uint32, the type TranscribeChunk reads.
  if (temperature == 0.0f) return mx::argmax(logits, /*axis=*/-1);
  const mx::array scaled = mx::divide(logits, mx::array(temperature, logits.dtype()));
  return mx::astype(mx::reshape(mx::random::categorical(mx::expand_dims(scaled, 0), -1), {}),
                    mx::uint32);
}

}  // namespace

std::string LanguageCode(const std::string& language) {
  std::string lowered = language;
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto found = LanguageTable().find(lowered);
  return found == LanguageTable().end() ? "en" : found->second;
}

std::vector<silero_vad::Timestamp> EnergyCuts(const std::vector<float>& samples,
                                              float chunk_duration) {
  const auto total = static_cast<std::int64_t>(samples.size());
  // Audio lasting at most chunk_duration is a single piece. A NaN duration fails this test and
  // gives a step of 0, and the 1 s minimum below still moves every cut forward.
  if (static_cast<float>(total) / kSampleRate <= chunk_duration) return {{0, total}};
  const std::int64_t step = SampleCount(chunk_duration);
  std::vector<silero_vad::Timestamp> pieces;
  for (std::int64_t start = 0;;) {
    const std::int64_t nominal = start + step;
    if (nominal >= total) {
      pieces.push_back({start, total});
      return pieces;
    }
    // The search is clamped to the current piece's start and to the end of the audio.
    const std::int64_t lo = std::max(start, nominal - kSearchReach);
    const std::int64_t hi = std::min(nominal + kSearchReach, total);
    // When the window is no wider than 0.1 s there is nothing to compare, so the cut falls at the
    // nominal point.
    const std::int64_t cut = hi - lo > kEnergyWindow ? QuietestPoint(samples, lo, hi) : nominal;
    // The quietest point can fall less than 1 s after start when the search reaches back to it, so
    // the 1 s minimum wins.
    const std::int64_t next = std::max(cut, start + kMinimumPiece);
    // start + 1 s may pass the end of the audio; the piece is then clamped to it and is the last.
    pieces.push_back({start, std::min(next, total)});
    if (next >= total) return pieces;
    start = next;
  }
}

std::vector<Piece> PlanPieces(const std::vector<silero_vad::Timestamp>& ranges, bool by_speech,
                              float min_chunk_duration) {
  const std::int64_t minimum =
      by_speech || ranges.size() < 2 ? 0 : std::min(SampleCount(min_chunk_duration), kLongestPad);
  std::vector<Piece> pieces;
  pieces.reserve(ranges.size());
  for (const auto& range : ranges) {
    // A 0.4 s last piece of 6,400 samples, with a 1 s minimum, gets a length of 16,000.
    pieces.push_back({range.start, range.end, std::max(range.end - range.start, minimum)});
  }
  return pieces;
}

CohereTranscriber::CohereTranscriber(const std::filesystem::path& model_dir)
    : model_(model_dir), vocabulary_(model_dir / "tokenizer.model") {
  const std::filesystem::path config = model_dir / "tokenizer_config.json";
  std::error_code ignored;
  std::ifstream in(config, std::ios::binary);
  // An ifstream opened on a directory does not fail on every platform, hence the separate test.
  // The error_code overload of that test does not throw.
  if (!in || std::filesystem::is_directory(config, ignored)) {
    throw std::runtime_error("cannot read " + config.string());
  }
  // Malformed JSON throws from parse; comments are not accepted.
  const nlohmann::json value = nlohmann::json::parse(in, /*cb=*/nullptr,
                                                     /*allow_exceptions=*/true,
                                                     /*ignore_comments=*/false);
  for (const auto& [key, entry] : value.at("added_tokens_decoder").items()) {
    // The keys are decimal id strings; std::stoi throws on any other key.
    const int id = std::stoi(key);
    added_tokens_[entry.at("content").get<std::string>()] = id;
    added_token_ids_.insert(id);
  }
  // at() throws when the tokenizer lacks "<|endoftext|>".
  end_of_text_id_ = added_tokens_.at("<|endoftext|>");

  // A prompt id indexes the token table, whose gather does not check bounds.
  std::vector<std::string> prompt_tokens(std::begin(kLeadingTokens), std::end(kLeadingTokens));
  prompt_tokens.insert(prompt_tokens.end(), std::begin(kTrailingTokens), std::end(kTrailingTokens));
  prompt_tokens.push_back("<|pnc|>");
  prompt_tokens.push_back("<|nopnc|>");
  // Each code is pushed twice, once for its name entry and once for its code entry, which only
  // repeats the check.
  for (const auto& [name, code] : LanguageTable()) prompt_tokens.push_back("<|" + code + "|>");
  const int rows = model_.Weight("decoder.embedding.token_embedding.weight").shape(0);
  for (const std::string& token : prompt_tokens) {
    const auto found = added_tokens_.find(token);
    // Only tokens the tokenizer has are checked; PromptIds leaves the others out.
    if (found != added_tokens_.end() && (found->second < 0 || found->second >= rows)) {
      throw std::runtime_error("added token " + token + " has id " + std::to_string(found->second) +
                               " outside the token table's " + std::to_string(rows) + " rows");
    }
  }
}

std::vector<int> CohereTranscriber::PromptIds(const std::string& language,
                                              bool use_punctuation) const {
  const std::string language_token = "<|" + LanguageCode(language) + "|>";
  std::vector<std::string> slots(std::begin(kLeadingTokens), std::end(kLeadingTokens));
  slots.push_back(language_token);
  // The language token fills two slots. With every token present the prompt has 9 ids.
  slots.push_back(language_token);
  slots.push_back(use_punctuation ? "<|pnc|>" : "<|nopnc|>");
  slots.insert(slots.end(), std::begin(kTrailingTokens), std::end(kTrailingTokens));
  std::vector<int> ids;
  for (const std::string& token : slots) {
    const auto found = added_tokens_.find(token);
    if (found != added_tokens_.end()) ids.push_back(found->second);
  }
  return ids;
}

std::string CohereTranscriber::DecodeText(const std::vector<int>& ids) const {
  return vocabulary_.Decode(ids, added_token_ids_);
}

qwen3_asr::TranscriptionResult CohereTranscriber::Transcribe(
    const std::vector<float>& samples, const CohereOptions& options,
    const std::atomic<bool>& cancel) const {
  qwen3_asr::TranscriptionResult result;
  result.language = LanguageCode(options.language);
  const std::vector<int> prompt = PromptIds(options.language, options.use_punctuation);
  // A negative max_new_tokens leaves the budget below 1, and the check below returns an empty
  // result.
  std::int64_t budget =
      options.max_new_tokens == 0 ? model_.config().max_sequence_length : options.max_new_tokens;
  const bool by_speech = options.vad != nullptr;
  const std::vector<Piece> pieces =
      PlanPieces(by_speech ? silero_vad::SegmentSpeech(*options.vad, samples, options.vad_settings)
                           : EnergyCuts(samples, options.chunk_duration),
                 by_speech, options.min_chunk_duration);
  // The result still carries the language code.
  if (pieces.empty() || budget < 1) return result;

  for (const Piece& planned : pieces) {
    std::vector<float> piece(samples.begin() + planned.start, samples.begin() + planned.end);
    // The copied range is zero-padded up to the planned length.
    piece.resize(static_cast<std::size_t>(planned.length), 0.0f);
    const int left =
        static_cast<int>(std::min<std::int64_t>(budget, std::numeric_limits<int>::max()));
    const ChunkTranscription chunk =
        TranscribeChunk(piece, prompt, left, options.temperature, cancel);
    result.generated_token_count += chunk.generated_token_count;
    // One chunk that ran out of tokens marks the whole result kLength.
    if (chunk.reached_limit) result.finish_reason = qwen3_asr::FinishReason::kLength;
    if (!chunk.text.empty()) {
      // Empty chunk texts are skipped, so the joined text has no blank lines.
      if (!result.text.empty()) result.text += "\n";
      result.text += chunk.text;
    }
    // Only kept tokens are charged: a budget of 100 and a chunk that keeps 60 leave 40 for the
    // next.
    budget -= chunk.generated_token_count;
    if (budget <= 0) break;
  }
  return result;
}

ChunkTranscription CohereTranscriber::TranscribeChunk(const std::vector<float>& samples,
                                                      const std::vector<int>& prompt,
                                                      int max_new_tokens, float temperature,
                                                      const std::atomic<bool>& cancel) const {
  // The encoder output is computed once per piece and reused by every decoding step.
  const mx::array memory = model_.Encode(samples);
  std::vector<DecoderLayerCache> caches(model_.config().num_layers);
  const int prompt_length = static_cast<int>(prompt.size());
  // The budget is clipped so the prompt plus the generated tokens fit max_sequence_length: 1024
  // with a 9-id prompt allows 1015.
  const int budget =
      std::min(max_new_tokens, std::max(model_.config().max_sequence_length - prompt_length, 0));
  ChunkTranscription chunk;
  // With no room left, nothing is decoded and reached_limit stays false.
  if (budget < 1) return chunk;

  // The step queued after the last one read is never read; it must finish before the call ends.
  const qwen3_asr::QueuedWorkGuard in_flight;
  const mx::array prompt_ids(prompt.data(), {1, prompt_length}, mx::int32);
  // The whole prompt is decoded at offset 0, filling the caches and giving the first generated
  // token.
  mx::array next = Sample(model_.Decode(prompt_ids, 0, memory, caches), temperature);
  mx::async_eval(next);
  if (cancel.load()) throw qwen3_asr::TranscriptionCancelled();

  // Step i's graph is built from step i - 1's token while that token is still in flight.
  std::vector<int> kept;
  int offset = prompt_length;
  // Each pass reads one token. With a budget of 2, passes 1 and 2 read tokens and pass 3 sets
  // reached_limit, unless an end token breaks out first.
  for (int step = 1, remaining = budget;; ++step, ++offset, --remaining) {
    if (remaining == 0) {
      chunk.reached_limit = true;
      break;
    }
    const mx::array current = next;
    // No step is queued past the budget: the prompt pass plus budget − 1 single-token steps.
    if (step < budget) {
      next =
          Sample(model_.Decode(mx::reshape(current, {1, 1}), offset, memory, caches), temperature);
      mx::async_eval(next);
    }
    // item() waits for this token while the next step is already queued.
    const auto id = static_cast<int>(current.item<std::uint32_t>());
    // The end token is neither kept nor counted; the step queued after it is never read.
    if (id == end_of_text_id_) break;
    kept.push_back(id);
    if (cancel.load()) throw qwen3_asr::TranscriptionCancelled();
  }
  // Added tokens are left out of the text, and surrounding whitespace, newlines included, is
  // trimmed.
  chunk.text = app_port::TrimWhitespace(vocabulary_.Decode(kept, added_token_ids_),
                                        /*newlines=*/true);
  chunk.generated_token_count = static_cast<int>(kept.size());
  return chunk;
}

}  // namespace cohere_stt
