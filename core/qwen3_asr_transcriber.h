#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/qwen3_asr_model.h"
#include "core/tokenizer.h"
#include "core/transcription_types.h"

namespace qwen3_asr {

// Positions of the decoder's context: a prompt with its audio span and the answer after it
// never take more.
inline constexpr std::int32_t kContextPositions = 65536;

// Largest accepted "max_new_tokens": the decoder's context length, which no real transcription
// reaches. Larger requests are refused with std::invalid_argument.
inline constexpr std::int32_t kMaxNewTokensLimit = kContextPositions;

// The budget of an answer after a prompt of `prompt_positions` positions (its audio span
// included): `budget`, cut to the positions the context has left. Throws std::invalid_argument
// "prompt and audio take <n> positions, leaving no room for an answer in the model's context of
// 65536" when none is left.
std::int32_t AnswerBudget(std::size_t prompt_positions, std::int32_t budget);

// Greedy Qwen3-ASR transcription of 16 kHz mono samples with one model directory. The model
// answers "language <name><asr_text><transcript>"; the transcriber splits that into the text
// and the language. Built once, then only read: every operation is const.
class Qwen3ASRTranscriber {
 public:
  // Loads the model and the tokenizer of the directory. Refuses (runtime_error) a tokenizer
  // without the added tokens "<|audio_pad|>" or "<|im_end|>": without them the audio cannot be
  // spliced into the prompt, or no answer ever ends.
  explicit Qwen3ASRTranscriber(const std::filesystem::path& directory);

  // The ids of the whole prompt for `audio_tokens` audio tokens. The options' prompt and
  // language name are client text: they are encoded as ordinary text and never become special
  // tokens, so the audio pads are exactly the template's own. prefix_ids are appended as given.
  std::vector<std::int32_t> PromptIds(int audio_tokens, const TranscriptionOptions& options) const;

  // Refuses, with AnswerBudget's std::invalid_argument, a transcription of `samples` samples
  // whose prompt and audio leave the context no room for an answer. Encodes the prompt text
  // only; no audio is looked at.
  void CheckContext(std::size_t samples, const TranscriptionOptions& options) const;

  // The decoder input of the prompt for these samples, [1, L, hidden]: the embeddings of
  // PromptIds with the audio encoder's rows written over the audio pads. Left unevaluated.
  mlx::core::array PromptEmbeddings(const std::vector<float>& samples,
                                    const TranscriptionOptions& options) const;

  // One transcription. Throws TranscriptionCancelled when `cancel` is seen set (before any work
  // and before every decoding step), std::invalid_argument for max_new_tokens above
  // kMaxNewTokensLimit or a prompt and audio that leave the context no room (before the audio
  // is encoded). The answer's budget is cut to the positions the context has left.
  TranscriptionResult Transcribe(const std::vector<float>& samples,
                                 const TranscriptionOptions& options,
                                 const std::atomic<bool>& cancel) const;

  // Generated ids -> (transcript, reported language): the text after the "<asr_text>" marker,
  // the language from the header before it (or the requested one).
  std::pair<std::string, std::optional<std::string>> SplitOutput(
      const std::vector<std::int32_t>& ids, const TranscriptionOptions& options) const;

  // The ids of `text` less its last `rollback` tokens, shortened until they decode to whole
  // characters, with that decoded text. Safe to call while another thread transcribes.
  std::pair<std::vector<std::int32_t>, std::string> RetainedPrefix(const std::string& text,
                                                                   int rollback) const;

  const Qwen3ASR& model() const { return model_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  Qwen3ASR model_;
  Tokenizer tokenizer_;
  std::int32_t audio_pad_id_ = -1;
  std::int32_t end_of_text_id_ = -1;
  std::int32_t im_end_id_ = -1;
  std::vector<std::int32_t> asr_text_ids_;
};

}  // namespace qwen3_asr
