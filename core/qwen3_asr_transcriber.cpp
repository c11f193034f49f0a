#include "core/qwen3_asr_transcriber.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/audio_tokens.h"
#include "core/log_mel.h"
#include "core/mlx_runtime.h"
#include "core/text.h"

namespace qwen3_asr {

namespace mx = mlx::core;

namespace {

// Ten tokens per second of audio, at least 128, unless the options set a limit of their own.
std::int32_t TokenLimit(const TranscriptionOptions& options, std::size_t samples) {
  if (options.max_new_tokens && *options.max_new_tokens != 0) return *options.max_new_tokens;
  const double automatic = std::ceil(static_cast<double>(samples) / 16000.0 * 10.0);
  return std::max<std::int32_t>(128, static_cast<std::int32_t>(automatic));
}

// Writes the first min(rows, audio_tokens) audio rows over the embeddings of the prompt's pad
// block, which starts at the first pad id. Pads beyond the rows keep the pad embedding.
mx::array SpliceAudio(const mx::array& embeddings, const mx::array& audio,
                      const std::vector<std::int32_t>& prompt, std::int32_t audio_pad_id,
                      int audio_tokens) {
  const int pad =
      static_cast<int>(std::find(prompt.begin(), prompt.end(), audio_pad_id) - prompt.begin());
  const int used = std::min(audio.shape(0), audio_tokens);
  if (used <= 0) return embeddings;
  const int hidden = embeddings.shape(2);
  auto rows = mx::slice(audio, {0, 0}, {used, audio.shape(1)});
  rows = mx::expand_dims(mx::astype(rows, embeddings.dtype()), 0);
  return mx::slice_update(embeddings, rows, mx::Shape{0, pad, 0}, mx::Shape{1, pad + used, hidden});
}

}  // namespace

std::int32_t AnswerBudget(std::size_t prompt_positions, std::int32_t budget) {
  if (prompt_positions >= static_cast<std::size_t>(kContextPositions)) {
    throw std::invalid_argument("prompt and audio take " + std::to_string(prompt_positions) +
                                " positions, leaving no room for an answer in the model's " +
                                "context of " + std::to_string(kContextPositions));
  }
  const auto room = static_cast<std::int32_t>(kContextPositions - prompt_positions);
  return std::min(budget, room);
}

Qwen3ASRTranscriber::Qwen3ASRTranscriber(const std::filesystem::path& directory)
    : model_(directory), tokenizer_(directory) {
  audio_pad_id_ = tokenizer_.AddedTokenId("<|audio_pad|>");
  end_of_text_id_ = tokenizer_.AddedTokenId("<|endoftext|>");
  im_end_id_ = tokenizer_.AddedTokenId("<|im_end|>");
  asr_text_ids_ = tokenizer_.Encode("<asr_text>");
  for (const auto& [token, id] :
       {std::pair{"<|audio_pad|>", audio_pad_id_}, std::pair{"<|im_end|>", im_end_id_}}) {
    if (id < 0) {
      throw std::runtime_error("tokenizer of " + directory.string() + " has no added token " +
                               token);
    }
  }
}

void Qwen3ASRTranscriber::CheckContext(std::size_t samples,
                                       const TranscriptionOptions& options) const {
  // The pads are added tokens of their own, so the template without them plus their count is
  // the length of the whole prompt.
  const int audio_tokens =
      TokenCount(LogMelFrames(samples, options.audio_layout), options.audio_layout);
  AnswerBudget(PromptIds(/*audio_tokens=*/0, options).size() + audio_tokens,
               TokenLimit(options, samples));
}

mx::array Qwen3ASRTranscriber::PromptEmbeddings(const std::vector<float>& samples,
                                                const TranscriptionOptions& options) const {
  const AudioLayout layout = options.audio_layout;
  auto mel = LogMel(samples, layout);
  const int audio_tokens = TokenCount(mel.shape(-1), layout);
  const std::vector<std::int32_t> prompt = PromptIds(audio_tokens, options);
  auto audio = model_.EncodeAudio(mel, layout);
  auto ids = mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32);
  return SpliceAudio(model_.EmbedTokens(ids), audio, prompt, audio_pad_id_, audio_tokens);
}

TranscriptionResult Qwen3ASRTranscriber::Transcribe(const std::vector<float>& samples,
                                                    const TranscriptionOptions& options,
                                                    const std::atomic<bool>& cancel) const {
  if (options.max_new_tokens && *options.max_new_tokens > kMaxNewTokensLimit) {
    throw std::invalid_argument("max_new_tokens must be at most " +
                                std::to_string(kMaxNewTokensLimit) + ", got " +
                                std::to_string(*options.max_new_tokens));
  }
  if (cancel.load()) throw TranscriptionCancelled();

  // The embeddings are still a lazy graph: a prompt without room is refused before the audio is
  // encoded.
  const auto embeddings = PromptEmbeddings(samples, options);
  const std::int32_t limit = AnswerBudget(static_cast<std::size_t>(embeddings.shape(1)),
                                          TokenLimit(options, samples.size()));

  // The whole prompt is prefilled at once; afterwards every step feeds one token. Decoding runs
  // one step ahead: step k + 1 is queued with async_eval before the id of step k is read, so
  // the host never waits for work it could already have handed over. Each step's graph ends in
  // the evaluated token, which also evaluates (and so cuts off) that step's cache updates.
  const QueuedWorkGuard in_flight;
  std::vector<KVCache> caches = model_.NewCaches();
  auto current = mx::argmax(model_.Decode(embeddings, caches));
  mx::async_eval(current);
  FinishReason finish = FinishReason::kLength;
  std::vector<std::int32_t> generated;
  while (static_cast<std::int32_t>(generated.size()) < limit) {
    if (cancel.load()) throw TranscriptionCancelled();
    auto previous = current;
    current = mx::argmax(model_.Decode(model_.EmbedTokens(mx::reshape(previous, {1, 1})), caches));
    mx::async_eval(current);
    const auto id = static_cast<std::int32_t>(previous.item<std::uint32_t>());
    generated.push_back(id);
    if (id == im_end_id_ || (options.stop_at_end_of_text && id == end_of_text_id_) ||
        (options.stop_on_token_loop && IsTokenLoop(generated))) {
      finish = FinishReason::kStop;
      break;
    }
  }

  auto [text, language] = SplitOutput(generated, options);
  TranscriptionResult result;
  result.text = options.text_prefix + text;
  result.language = std::move(language);
  result.generated_token_count = static_cast<std::int32_t>(generated.size());
  if (!generated.empty() &&
      (generated.back() == im_end_id_ ||
       (options.stop_at_end_of_text && generated.back() == end_of_text_id_))) {
    result.generated_token_count -= 1;
  }
  result.finish_reason = finish;
  return result;
}

}  // namespace qwen3_asr
