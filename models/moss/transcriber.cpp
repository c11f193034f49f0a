/*
 * Turns 16 kHz samples into speaker-labelled, time-tagged text with one loaded MOSS model and
 * tokenizer. The constructor checks that each digit is a single token that can index the embedding
 * table, and looks up the stop ids. Transcribe validates the options. It sends a realtime window
 * straight to TranscribeChunk; otherwise it plans chunks, zero-fills short ones, decodes each and
 * joins their texts, segments and token counts. TranscribeChunk builds the prompt, caps the budget
 * to the context that is left, encodes the audio, prefills in slices, then decodes greedily with
 * one step queued ahead.
 */
#include "models/moss/transcriber.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/mlx_runtime.h"
#include "core/qwen3_asr_transcriber.h"
#include "core/text.h"
#include "models/moss/chunks.h"
#include "models/moss/segments.h"

namespace moss {

namespace mx = mlx::core;

namespace {

// Prompt positions run through the decoder at once during the prefill.
constexpr int kPrefillSlice = 2048;

// 28 tokens per second of audio, between 192 and 8128, plus a margin of 64.
std::int32_t AutomaticBudget(std::size_t samples) {
  // With 16 kHz audio, 10 s gives ceil(280) = 280, which stays inside [192, 8128], so the budget
  // is 344. A 2 s clip gives 56, which is raised to 192, so its budget is 256.
  const double tokens = std::ceil(static_cast<double>(samples) / kSampleRate * 28.0);
  return static_cast<std::int32_t>(std::min(std::max(tokens, 192.0), 8128.0)) + 64;
}

// Cancellation is only seen at these calls, so a step that has already started runs to its end.
void CheckCancel(const std::atomic<bool>& cancel) {
  if (cancel.load()) throw qwen3_asr::TranscriptionCancelled();
}

}  // namespace

MossTranscriber::MossTranscriber(const std::filesystem::path& model_dir)
    : model_(model_dir), tokenizer_(model_dir) {
  const std::int64_t rows = model_.vocabulary_size();
  // Ids the transcriber itself puts into the decoder must index the embedding table.
  auto check = [&](const std::string& token, std::int32_t id) {
    if (id >= rows) {
      throw std::runtime_error("token " + token + " has id " + std::to_string(id) +
                               ", outside the " + std::to_string(rows) +
                               " rows of the embedding table");
    }
  };
  // Each digit must encode to exactly one token, because AudioSpanIds writes elapsed seconds as
  // digit tokens.
  for (char digit = '0'; digit <= '9'; ++digit) {
    const auto ids = tokenizer_.Encode(std::string(1, digit));
    if (ids.size() != 1) {
      throw std::runtime_error(std::string("digit ") + digit + " is not a single token");
    }
    check(std::string(1, digit), ids.front());
    digit_ids_.push_back(ids.front());
  }
  // The greedy loop compares every token it reads back against these two ids.
  end_of_text_id_ = tokenizer_.AddedTokenId("<|endoftext|>");
  im_end_id_ = tokenizer_.AddedTokenId("<|im_end|>");
  processor_ = ReadProcessorConfig(model_dir);
}

std::size_t MossTranscriber::PromptPositions(std::int64_t samples,
                                             const std::optional<std::string>& prompt) const {
  // The full id vector is built only to be counted; its audio span is sized from the audio token
  // count alone, so no features are computed.
  return PromptIds(AudioTokenCount(samples, model_.audio_merge_size()), prompt).size();
}

void MossTranscriber::CheckContext(const std::vector<float>& samples,
                                   const MossOptions& options) const {
  // Empty audio has nothing to check; Transcribe refuses it on its own.
  if (samples.empty()) return;
  std::size_t longest = samples.size();
  // Transcribe pads every chunk to at least kMinChunkSamples, so the longest prompt is never
  // shorter than that.
  if (!options.window_offset) {
    // Chunks are zero-filled to at least one second, as Transcribe decodes them.
    longest = kMinChunkSamples;
    for (const ChunkSpan& span : PlanChunks(samples)) {
      longest = std::max(longest, span.end - span.begin);
    }
  }
  // A budget of 1 throws only when the prompt leaves no room for even one answer token. The
  // returned budget is dropped.
  qwen3_asr::AnswerBudget(PromptPositions(static_cast<std::int64_t>(longest), options.prompt),
                          /*budget=*/1);
}

qwen3_asr::TranscriptionResult MossTranscriber::Transcribe(const std::vector<float>& samples,
                                                           const MossOptions& options,
                                                           const std::atomic<bool>& cancel) const {
  if (samples.empty()) throw std::invalid_argument("audio must contain at least one sample");
  if (options.max_new_tokens && *options.max_new_tokens > qwen3_asr::kMaxNewTokensLimit) {
    throw std::invalid_argument("max_new_tokens must be at most " +
                                std::to_string(qwen3_asr::kMaxNewTokensLimit) + ", got " +
                                std::to_string(*options.max_new_tokens));
  }
  if (options.window_offset) {
    // A window is decoded as it is, with no chunking and no zero fill, so it needs an explicit
    // budget.
    if (!options.max_new_tokens || *options.max_new_tokens <= 0) {
      throw std::invalid_argument("a realtime window needs max_new_tokens");
    }
    return TranscribeChunk(samples, options, *options.max_new_tokens, *options.window_offset,
                           cancel);
  }
  // An absent or zero budget becomes the automatic one. A negative budget is passed on unchanged,
  // and the greedy loop then never runs.
  const std::int32_t budget = options.max_new_tokens && *options.max_new_tokens != 0
                                  ? *options.max_new_tokens
                                  : AutomaticBudget(samples.size());

  qwen3_asr::TranscriptionResult result;
  for (const ChunkSpan& span : PlanChunks(samples)) {
    // Short chunks are zero-filled to one second.
    std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(span.begin),
                             samples.begin() + static_cast<std::ptrdiff_t>(span.end));
    if (chunk.size() < kMinChunkSamples) chunk.resize(kMinChunkSamples, 0.0f);
    auto piece = TranscribeChunk(chunk, options, budget, span.start_seconds, cancel);
    // Blank pieces are skipped, so the joined text has no empty lines between chunks.
    const std::string text = qwen3_asr::StripUnicodeWhitespace(piece.text);
    if (!text.empty()) {
      if (!result.text.empty()) result.text += '\n';
      result.text += text;
    }
    result.segments.insert(result.segments.end(), piece.segments.begin(), piece.segments.end());
    result.generated_token_count += piece.generated_token_count;
    // The result reports kLength if any single chunk ran out of budget.
    if (piece.finish_reason == qwen3_asr::FinishReason::kLength) {
      result.finish_reason = qwen3_asr::FinishReason::kLength;
    }
    // Releases MLX's buffer cache between chunks, so memory held from one chunk is not carried
    // into the next.
    mx::clear_cache();
  }
  return result;
}

qwen3_asr::TranscriptionResult MossTranscriber::TranscribeChunk(
    const std::vector<float>& samples, const MossOptions& options, std::int32_t max_new_tokens,
    double offset_seconds, const std::atomic<bool>& cancel) const {
  // The encoder is the longest step before the prefill; a request cancelled meanwhile stops
  // here rather than after it.
  CheckCancel(cancel);
  const int count = static_cast<int>(samples.size());
  // The prompt comes first: one that leaves no room for an answer costs no encoding.
  const std::vector<std::int32_t> prompt =
      PromptIds(AudioTokenCount(count, model_.audio_merge_size()), options.prompt);
  // The budget is capped before the costly audio encoding, so a prompt that fills the context
  // throws without encoding anything.
  max_new_tokens = qwen3_asr::AnswerBudget(prompt.size(), max_new_tokens);
  const ChunkAudio audio = model_.ChunkFeatures(samples.data(), count);
  const std::int64_t rows = model_.vocabulary_size();
  // Ids from a caller's template are checked too; an id outside the table would index past the
  // embeddings.
  for (const std::int32_t id : prompt) {
    if (id < 0 || id >= rows) {
      throw std::runtime_error("prompt token id " + std::to_string(id) + " is outside the " +
                               std::to_string(rows) + " rows of the embedding table");
    }
  }
  const auto embeddings =
      model_.InputEmbeddings(prompt, model_.EncodeAudio(audio.features, audio.window_tokens));

  // The prompt but its last position is prefilled in evaluated slices; the last position gives
  // the first token.
  const auto& decoder = model_.decoder();
  std::vector<qwen3_asr::KVCache> caches = decoder.NewCaches();
  const int length = embeddings.shape(1);
  const int hidden = embeddings.shape(2);
  int done = 0;
  // One position is always left for the final forward pass. For a length of 5000, the slices are
  // 2048, 2048 and 903, with done ending at 4999.
  while (length - done > 1) {
    CheckCancel(cancel);
    const int slice = std::min(length - done - 1, kPrefillSlice);
    auto h = decoder.Forward(mx::slice(embeddings, {0, done, 0}, {1, done + slice, hidden}), caches);
    // Each slice is evaluated right away, so the lazy graph never spans the whole prompt.
    mx::eval(h);
    done += slice;
  }
  const qwen3_asr::QueuedWorkGuard in_flight;
  auto last = mx::slice(embeddings, {0, done, 0}, {1, length, hidden});
  auto current = mx::argmax(decoder.LastLogits(decoder.Forward(last, caches)));
  mx::async_eval(current);

  // Step k + 1 is queued before token k is read back, so the host checks the stop rules while
  // the next step runs; the step after the last kept token is computed and dropped.
  qwen3_asr::FinishReason finish = qwen3_asr::FinishReason::kLength;
  std::vector<std::int32_t> generated;
  // On entry to each step, current holds the token to inspect and next is already queued from it.
  while (static_cast<std::int32_t>(generated.size()) < max_new_tokens) {
    CheckCancel(cancel);
    auto next = mx::argmax(decoder.LastLogits(
        decoder.Forward(decoder.EmbedTokens(mx::reshape(current, {1, 1})), caches)));
    mx::async_eval(next);
    // Reading the value back waits for current to be computed, while next keeps running on the
    // device.
    const auto id = static_cast<std::int32_t>(current.item<std::uint32_t>());
    // A stop token is not kept, and the extra step already queued from it is discarded.
    if (id == im_end_id_ || (options.stop_at_end_of_text && id == end_of_text_id_)) {
      finish = qwen3_asr::FinishReason::kStop;
      break;
    }
    generated.push_back(id);
    if (options.stop_on_token_loop && qwen3_asr::IsTokenLoop(generated)) {
      finish = qwen3_asr::FinishReason::kStop;
      break;
    }
    current = next;
  }

  const std::string raw =
      qwen3_asr::StripUnicodeWhitespace(tokenizer_.Decode(generated, /*skip_special=*/true));
  qwen3_asr::TranscriptionResult result;
  // Segments are parsed from the unshifted text with the offset passed in. Parsing the shifted
  // text would add the offset twice.
  result.text = OffsetTimestampTags(raw, offset_seconds);
  result.generated_token_count = static_cast<std::int32_t>(generated.size());
  result.finish_reason = finish;
  result.segments =
      ParseSegments(raw, static_cast<double>(count) / kSampleRate, offset_seconds);
  return result;
}

}  // namespace moss
