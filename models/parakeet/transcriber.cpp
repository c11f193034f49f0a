/*
 * Turns 16 kHz samples into text by greedily decoding overlapping windows with a
 * token-and-duration decoder and stitching their tokens together. The constructor builds
 * per-vocabulary tables (text, word start, control entry) that DecodeChunk indexes by token id.
 * Transcribe plans windows from the chunk duration and shifts each window's token starts by the
 * window's offset. It stitches the windows into one token list, then groups that list into
 * sentences, one segment each. The cancel flag is checked before every decoder step.
 */
#include "models/parakeet/transcriber.h"

#include <algorithm>

#include <mlx/mlx.h>

#include "app_port/sentences.h"
#include "app_port/text.h"
#include "models/parakeet/stitch.h"

namespace parakeet {
namespace {

namespace mx = mlx::core;

constexpr double kSampleRate = 16000.0;

}  // namespace

ParakeetTranscriber::ParakeetTranscriber(const std::filesystem::path& model_dir)
    : ParakeetTranscriber(model_dir, WeightTypes::kBfloat16) {}

ParakeetTranscriber::ParakeetTranscriber(const std::filesystem::path& model_dir, WeightTypes types)
    : model_(ReadConfig(model_dir), model_dir, types) {
  for (const std::string& entry : model_.config().vocabulary) {
    token_texts_.push_back(app_port::TokenText(entry));
    word_starts_.push_back(app_port::StartsWord(token_texts_.back()));
    special_.push_back(app_port::IsControlEntry(entry));
  }
}

std::vector<AlignedToken> ParakeetTranscriber::DecodeChunk(const std::vector<float>& samples,
                                                           const std::atomic<bool>& cancel) const {
  const mx::array encoded = model_.Encode(model_.Features(samples));
  mx::eval(encoded);
  const int frames = encoded.shape(1);
  const int width = encoded.shape(2);
  const ParakeetConfig& config = model_.config();
  // The blank id is one past the last vocabulary entry, so no vocabulary index is ever taken for
  // blank.
  const auto blank = static_cast<int>(config.vocabulary.size());
  const auto durations = static_cast<int>(config.durations.size());

  auto [h, c] = model_.InitialState();
  int previous = blank;
  int same_frame = 0;  // decisions of duration 0 taken at the current frame
  std::vector<AlignedToken> tokens;
  // t advances by the predicted duration, or stays put for a zero duration, so a single frame can
  // emit several tokens.
  for (int t = 0; t < frames;) {
    if (cancel.load()) throw qwen3_asr::TranscriptionCancelled();
    const mx::array frame = mx::slice(encoded, {0, t, 0}, {1, t + 1, width});
    const DecoderStep step = model_.Decode(frame, previous, h, c);

    int duration = 1;
    int next = t + 1;
    // An out-of-range duration index falls back to advancing one frame with a duration of 1.
    if (step.duration_index >= 0 && step.duration_index < durations) {
      duration = config.durations[step.duration_index];
      if (duration > 0) {
        // A duration past the window's end ends it; t + duration could overflow.
        next = duration >= frames - t ? frames : t + duration;
        same_frame = 0;
      } else if (same_frame + 1 >= config.max_symbols) {
        same_frame = 0;
      } else {
        ++same_frame;
        next = t;
      }
    } else {
      same_frame = 0;
    }

    // A blank leaves the prediction network where it was.
    if (step.token != blank) {
      h = step.h;
      c = step.c;
      previous = step.token;
      // Special entries still update the prediction state above but are left out of the output.
      if (step.token >= 0 && step.token < blank && !special_[step.token]) {
        tokens.push_back(AlignedToken{step.token, token_texts_[step.token], model_.FrameSeconds(t),
                                      model_.FrameSeconds(duration), word_starts_[step.token]});
      }
    }
    t = next;
  }

  std::vector<AlignedToken> ordered;
  for (detail::Sentence& sentence : detail::TokensToSentences(tokens)) {
    ordered.insert(ordered.end(), sentence.tokens.begin(), sentence.tokens.end());
  }
  return ordered;
}

qwen3_asr::TranscriptionResult ParakeetTranscriber::Transcribe(
    const std::vector<float>& samples, const ParakeetOptions& options,
    const std::atomic<bool>& cancel) const {
  const detail::WindowPlan plan = detail::PlanWindows(options.chunk_duration);
  const std::size_t count = samples.size();
  std::vector<AlignedToken> merged;
  // Windows start every plan.step samples, and the loop stops after the first window that reaches
  // the end.
  for (std::size_t offset = 0; offset < count; offset += plan.step) {
    const std::size_t end = std::min(count, offset + plan.window);
    // The front end needs two samples; a shorter window adds nothing.
    if (end - offset >= 2) {
      std::vector<AlignedToken> window = DecodeChunk(
          std::vector<float>(samples.begin() + offset, samples.begin() + end), cancel);
      // For example, an offset of 80000 samples shifts the window's tokens by 5.0 seconds.
      const double shift = static_cast<double>(offset) / kSampleRate;
      for (AlignedToken& token : window) token.start += shift;
      merged = detail::Stitch(merged, window);
    }
    if (end == count) break;
  }

  qwen3_asr::TranscriptionResult result;
  // Counts stitched tokens, after special entries were dropped.
  result.generated_token_count = static_cast<int>(merged.size());
  result.finish_reason = qwen3_asr::FinishReason::kStop;
  std::string text;
  for (const detail::Sentence& sentence : detail::TokensToSentences(merged)) {
    text += sentence.text;
    qwen3_asr::SpeakerSegment segment;
    segment.start = sentence.tokens.front().start;
    // A segment ends where its last token's duration ends.
    segment.end = sentence.tokens.back().start + sentence.tokens.back().duration;
    segment.text = sentence.text;
    result.segments.push_back(std::move(segment));
  }
  result.text = app_port::TrimWhitespace(text, /*newlines=*/true);
  return result;
}

}  // namespace parakeet
