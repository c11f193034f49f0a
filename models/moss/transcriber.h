#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/tokenizer.h"
#include "core/transcription_types.h"
#include "models/moss/config.h"
#include "models/moss/model.h"

namespace moss {

// The instruction of the default prompt.
inline constexpr const char* kDefaultInstruction =
    "Transcribe the audio into text. Start each segment with the start timestamp and speaker "
    "label ([S01], [S02], [S03], ...), write the corresponding spoken content, and end each "
    "segment with the ending timestamp to clearly mark the segment range.";

// Options of one transcription. A value-initialised record holds the defaults.
struct MossOptions {
  // The instruction, or a complete chat template when it holds "<|audio_pad|>"; absent or blank:
  // the default instruction.
  std::optional<std::string> prompt;
  // Tokens per chunk; absent or 0: the automatic budget (28 per second of audio, between 256 and
  // 8192 with the margin). At most 65536; a negative budget decodes nothing.
  std::optional<std::int32_t> max_new_tokens;
  bool stop_at_end_of_text = false;  // "<|endoftext|>" also ends a chunk
  bool stop_on_token_loop = false;   // end a chunk when the last 24 tokens hold fewer than 4 ids
  // Seconds; set for one realtime window: the samples are decoded as one chunk without zero
  // fill, and its time tags are shifted by this offset. Needs a positive max_new_tokens.
  std::optional<double> window_offset;
};

// Refuses (std::invalid_argument "prompt must carry at most one <|audio_pad|> placeholder") a
// prompt holding the placeholder more than once. An absent prompt is valid.
void ValidatePrompt(const std::optional<std::string>& prompt);

// Speaker-labelled, time-tagged transcription of 16 kHz mono samples with one MOSS directory.
// Recordings over 20 minutes are cut into chunks at their quietest 0.1 s; each chunk is decoded
// greedily and its tags are shifted to recording time. Built once, then only read; the
// transcriber is never copied or moved (the model's decoder points into its checkpoint).
class MossTranscriber {
 public:
  // Loads the model, the tokenizer and the optional "processor_config.json". Throws
  // std::runtime_error "digit <d> is not a single token" when a digit does not encode to one
  // token, and naming the token when a digit or stop id lies outside the embedding table.
  explicit MossTranscriber(const std::filesystem::path& model_dir);
  MossTranscriber(const MossTranscriber&) = delete;
  MossTranscriber& operator=(const MossTranscriber&) = delete;

  // The whole transcription on the calling thread. Throws std::invalid_argument for no samples,
  // a budget above 65536, a realtime window without a positive budget, a bad prompt or one that
  // leaves the decoder's context no room for an answer (qwen3_asr::AnswerBudget, checked before
  // the chunk's audio is encoded), and qwen3_asr::TranscriptionCancelled when `cancel` is seen
  // set. Each chunk's budget is cut to the positions the context has left.
  qwen3_asr::TranscriptionResult Transcribe(const std::vector<float>& samples,
                                            const MossOptions& options,
                                            const std::atomic<bool>& cancel) const;

  // Refuses, with qwen3_asr::AnswerBudget's std::invalid_argument, an upload of `samples` whose
  // longest chunk's prompt leaves the decoder's context no room for an answer; with a
  // window_offset the samples are one window. Encodes the prompt text; no audio is encoded.
  void CheckContext(const std::vector<float>& samples, const MossOptions& options) const;

  // The length of PromptIds for a chunk of `samples` samples (at least 1), without its features.
  std::size_t PromptPositions(std::int64_t samples, const std::optional<std::string>& prompt) const;

  // The ids in the placeholder's place for `audio_tokens` audio embeddings: that many
  // placeholder ids, with the elapsed seconds written in digit tokens every marker interval.
  std::vector<std::int32_t> AudioSpanIds(int audio_tokens) const;

  // The whole prompt: the default template around the instruction, or the caller's template,
  // with the audio span in the place of "<|audio_pad|>".
  std::vector<std::int32_t> PromptIds(int audio_tokens,
                                      const std::optional<std::string>& prompt) const;

  const MossSttDiarize& model() const { return model_; }
  const qwen3_asr::Tokenizer& tokenizer() const { return tokenizer_; }
  const ProcessorConfig& processor_config() const { return processor_; }

 private:
  // One chunk: prompt, audio, prefill and the greedy loop; tags shifted by offset_seconds.
  qwen3_asr::TranscriptionResult TranscribeChunk(const std::vector<float>& samples,
                                                 const MossOptions& options,
                                                 std::int32_t max_new_tokens,
                                                 double offset_seconds,
                                                 const std::atomic<bool>& cancel) const;

  MossSttDiarize model_;
  qwen3_asr::Tokenizer tokenizer_;
  std::vector<std::int32_t> digit_ids_;  // "0" to "9"
  std::int32_t end_of_text_id_ = -1;     // "<|endoftext|>", -1 when the tokenizer lacks it
  std::int32_t im_end_id_ = -1;          // "<|im_end|>", -1 likewise
  ProcessorConfig processor_;
};

}  // namespace moss
