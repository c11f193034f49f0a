/*
 * Turns 16 kHz samples into text with language, emotion and event tags. Transcribe maps the
 * requested language to a query id, then runs TranscribePass once over all samples or, with a VAD
 * model, once per speech window. With VAD, the window texts are joined by detail::Merge and the
 * language is voted over the passes that produced text. TranscribePass reads the first four output
 * rows as tags and greedy-decodes the rest with CTC before SentencePiece decoding.
 */
#include "models/sensevoice/transcriber.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "app_port/text.h"
#include "core/checkpoint.h"
#include "models/sensevoice/transcriber_detail.h"

namespace sensevoice {
namespace {

namespace mx = mlx::core;

// Used only to turn seconds into chunk sizes; segment times divide by model_.fs instead.
constexpr double kSampleRate = 16000.0;
constexpr int kBlank = 0;
// Output rows of the four queries; row 3 (text normalisation) is not read.
constexpr int kLanguageRow = 0;
constexpr int kEmotionRow = 1;
constexpr int kEventRow = 2;
constexpr int kQueryRows = 4;

// Keys are lowercase, so LanguageQueryId lowercases its input before the lookup.
const std::unordered_map<std::string, int>& LanguageQueries() {
  static const std::unordered_map<std::string, int> table = {
      {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}, {"nospeech", 13}};
  return table;
}

// Ids read from the language row; an id not listed becomes "unknown" in TranscribePass.
const std::unordered_map<int, std::string>& LanguageTags() {
  static const std::unordered_map<int, std::string> table = {{24884, "zh"},  {24885, "en"},
                                                             {24888, "yue"}, {24892, "ja"},
                                                             {24896, "ko"},  {24992, "nospeech"}};
  return table;
}

// An emotion id not listed is reported as "token_<id>", e.g. 25010 gives "token_25010"; the event
// table below works the same way.
const std::unordered_map<int, std::string>& EmotionTags() {
  static const std::unordered_map<int, std::string> table = {
      {25001, "happy"},     {25002, "sad"},     {25003, "angry"},
      {25004, "neutral"},   {25005, "fearful"}, {25006, "disgusted"},
      {25007, "surprised"}, {25008, "other"},   {25009, "unk"}};
  return table;
}

const std::unordered_map<int, std::string>& EventTags() {
  static const std::unordered_map<int, std::string> table = {
      {24993, "Speech"}, {24995, "BGM"}, {24997, "Laughter"}, {24999, "Applause"}};
  return table;
}

std::string Tag(const std::unordered_map<int, std::string>& table, int id,
                const std::string& fallback) {
  const auto found = table.find(id);
  return found != table.end() ? found->second : fallback;
}

// The first entry ending in ".model", by file name.
std::filesystem::path SentencePieceFile(const std::filesystem::path& model_dir) {
  // Taking the smallest file name keeps the choice independent of directory iteration order:
  // "a.model" wins over "b.model".
  const auto found = qwen3_asr::FilesWithExtension(model_dir, ".model");
  if (found.empty()) {
    throw std::runtime_error("no SentencePiece .model file in " + model_dir.string());
  }
  return *std::min_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
}

// Samples to whole sizes; a product beyond the range gives the largest size.
std::size_t SampleCount(double seconds) {
  // Compared in double because casting a double at or above the size_t range is undefined; callers
  // have already rejected negative and NaN input. Example: 0.50001 s gives 8000.16, truncated to
  // 8000.
  const double samples = seconds * kSampleRate;
  if (samples >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(samples);
}

qwen3_asr::SpeakerSegment Segment(const SenseVoiceTranscriber::Pass& pass, std::size_t begin,
                                  std::size_t end, int fs) {
  qwen3_asr::SpeakerSegment segment;
  segment.start = static_cast<double>(begin) / fs;
  segment.end = static_cast<double>(end) / fs;
  segment.text = pass.text;
  segment.language = pass.language;
  segment.emotion = pass.emotion;
  segment.event = pass.event;
  return segment;
}

}  // namespace

std::pair<std::size_t, std::size_t> ChunkSampleCounts(double max_chunk_seconds,
                                                      double overlap_seconds) {
  const double chunk_samples = max_chunk_seconds * kSampleRate;
  // Written as negated comparisons so that NaN fails them and throws; 0.00005 s is 0.8 samples and
  // is refused.
  if (!(chunk_samples >= 1.0) || !(overlap_seconds >= 0.0)) {
    throw std::invalid_argument("a chunk must hold a sample and its overlap must be nonnegative");
  }
  const std::size_t chunk = SampleCount(max_chunk_seconds);
  const std::size_t overlap = SampleCount(overlap_seconds);
  // Checked after truncation: a 1 s chunk with a 1 s overlap is 16000 >= 16000 and throws.
  if (overlap >= chunk) throw std::invalid_argument("the overlap must be shorter than a chunk");
  return {chunk, overlap};
}

namespace detail {

int LanguageQueryId(const std::optional<std::string>& language) {
  // " EN\n" trims and lowercases to "en", giving 4; "english" is not a key and gives 0
  // (automatic).
  if (!language) return 0;
  std::string key = app_port::TrimWhitespace(*language, /*newlines=*/true);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto found = LanguageQueries().find(key);
  return found != LanguageQueries().end() ? found->second : 0;
}

std::vector<std::pair<std::size_t, std::size_t>> SpeechWindows(
    const std::vector<silero_vad::Timestamp>& ranges, std::size_t total_samples, std::size_t chunk,
    std::size_t overlap) {
  const auto clamp = [&](std::int64_t sample) {
    if (sample <= 0) return std::size_t{0};
    return std::min(static_cast<std::size_t>(sample), total_samples);
  };
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  for (const auto& range : ranges) {
    const std::size_t start = clamp(range.start);
    const std::size_t end = clamp(range.end);
    // A range that is empty or inverted after clamping yields no window.
    if (end <= start) continue;
    if (end - start <= chunk) {
      windows.emplace_back(start, end);
      continue;
    }
    // Example with chunk 16000 and overlap 4000 over [0, 40000): [0, 16000), then [12000, 28000),
    // then end - 24000 is 16000, so [24000, 40000) closes the range. Because overlap < chunk, next
    // is always past r and the loop advances.
    for (std::size_t r = start;;) {
      const std::size_t window_end = end - r > chunk ? r + chunk : end;
      windows.emplace_back(r, window_end);
      if (end - r <= chunk) break;
      // The window_end > overlap test keeps the unsigned subtraction from wrapping.
      const std::size_t next = std::max(start, window_end > overlap ? window_end - overlap : 0);
      if (next >= end) break;
      r = next;
    }
  }
  return windows;
}

std::optional<std::string> VoteLanguage(const std::vector<std::string>& votes) {
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  for (const auto& language : votes) {
    // The first sighting of a language records its place, so ties can be settled by order.
    if (counts[language]++ == 0) order.push_back(language);
  }
  std::optional<std::string> chosen;
  for (const auto& language : order) {
    // Strictly greater keeps the earlier language on a tie: votes en, zh, zh, en give "en".
    if (!chosen || counts[language] > counts[*chosen]) chosen = language;
  }
  return chosen;
}

}  // namespace detail

// model_ is declared first, so the model loads before the .model file is looked for.
SenseVoiceTranscriber::SenseVoiceTranscriber(const std::filesystem::path& model_dir)
    : model_(model_dir), vocabulary_(SentencePieceFile(model_dir)) {}

SenseVoiceTranscriber::Pass SenseVoiceTranscriber::TranscribePass(
    const std::vector<float>& samples, int language_query, bool use_itn,
    const std::atomic<bool>* cancel) const {
  const mx::array log_probs =
      model_.LogProbabilities(model_.Features(samples), language_query, use_itn, cancel);
  // Evaluating best forces the whole lazy graph; ids stays valid while best is alive.
  const mx::array best = mx::astype(mx::argmax(log_probs, /*axis=*/1), mx::int32);
  mx::eval(best);
  const std::int32_t* ids = best.data<std::int32_t>();
  const int rows = static_cast<int>(best.size());

  Pass pass;
  // LogProbabilities always returns T + 4 rows, so the three query rows exist even for empty
  // audio.
  pass.language = Tag(LanguageTags(), ids[kLanguageRow], "unknown");
  const std::string emotion_id = "token_" + std::to_string(ids[kEmotionRow]);
  pass.emotion = Tag(EmotionTags(), ids[kEmotionRow], emotion_id);
  const std::string event_id = "token_" + std::to_string(ids[kEventRow]);
  pass.event = Tag(EventTags(), ids[kEventRow], event_id);

  std::vector<int> kept;
  // Starting from blank keeps the first non-blank id. Updating previous on blanks lets a blank
  // split repeats: 5, 5, 0, 5 gives 5, 5.
  int previous = kBlank;
  for (int row = kQueryRows; row < rows; ++row) {
    if (ids[row] != kBlank && ids[row] != previous) kept.push_back(ids[row]);
    previous = ids[row];
  }
  pass.text = app_port::TrimWhitespace(vocabulary_.Decode(kept, {}), /*newlines=*/false);
  // Counts ids after collapsing, not audio rows.
  pass.token_count = static_cast<int>(kept.size());
  return pass;
}

qwen3_asr::TranscriptionResult SenseVoiceTranscriber::Transcribe(
    const std::vector<float>& samples, const SenseVoiceOptions& options,
    const std::atomic<bool>& cancel) const {
  const int query = detail::LanguageQueryId(options.language);
  qwen3_asr::TranscriptionResult result;
  const auto add = [&](const Pass& pass, std::size_t begin, std::size_t end) {
    result.segments.push_back(Segment(pass, begin, end, model_.fs));
    result.generated_token_count += pass.token_count;
  };

  // Without VAD, cancel is checked here and then between encoder layers; the language comes
  // straight from the single pass.
  if (options.vad == nullptr) {
    if (cancel.load()) throw qwen3_asr::TranscriptionCancelled();
    const Pass pass = TranscribePass(samples, query, options.use_itn, &cancel);
    result.text = pass.text;
    result.language = pass.language;
    add(pass, 0, samples.size());
    return result;
  }

  // The VAD scores the whole recording; ranges come back in samples of that recording.
  const std::vector<float> probabilities = options.vad->PredictProbabilities(samples);
  const auto ranges = silero_vad::ProbabilitiesToTimestamps(
      probabilities, static_cast<std::int64_t>(samples.size()), options.timestamp_options);
  const auto [chunk, overlap] =
      ChunkSampleCounts(options.max_chunk_seconds, options.chunk_overlap_seconds);
  std::vector<std::string> votes;
  for (const auto& [begin, end] : detail::SpeechWindows(ranges, samples.size(), chunk, overlap)) {
    if (cancel.load()) throw qwen3_asr::TranscriptionCancelled();
    const std::vector<float> window(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                    samples.begin() + static_cast<std::ptrdiff_t>(end));
    const Pass pass = TranscribePass(window, query, options.use_itn, &cancel);
    // The first window merges with the empty text so far.
    result.text = detail::Merge(result.text, pass.text);
    // Only passes with text vote, so silent windows cannot sway the language; with no such pass it
    // stays absent.
    if (!app_port::TrimWhitespace(pass.text, /*newlines=*/true).empty()) {
      votes.push_back(pass.language);
    }
    add(pass, begin, end);
  }
  result.language = detail::VoteLanguage(votes);
  return result;
}

}  // namespace sensevoice
