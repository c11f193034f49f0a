#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "core/tokenizer.h"
#include "core/transcription_types.h"
#include "models/whisper/model.h"

namespace whisper {

// What a caller asks of one transcription.
struct WhisperOptions {
  std::string language;     // a code ("en") or English name ("english"); empty or unknown: none
  int max_new_tokens = 0;   // per 30-second window; 0: the model's budget (n_text_ctx - 16)
  float temperature = 0.0f; // 0 or less: greedy; otherwise one draw from MLX's global state
};

// What one 30-second window yields.
struct WindowResult {
  std::string text;
  int generated_token_count = 0;  // kept tokens, end of text excluded
  bool reached_budget = false;
};

// Text from 16 kHz audio with a Whisper model directory: the model, its byte-level BPE tokenizer
// (vocab.json, merges.txt, tokenizer_config.json) and generation_config.json. The audio is cut
// into non-overlapping 30-second windows, each decoded from the prompt start of transcript,
// language, transcribe, no timestamps under the suppression masks, and the window texts joined.
// No language detection, no timestamps. Immutable after construction; runs on the caller's thread.
class WhisperTranscriber {
 public:
  // Loads the model, the tokenizer and the settings, or throws: "cannot read <path>" for a
  // missing settings file, the JSON library's errors, std::bad_optional_access when the start of
  // transcript, end of text or no-timestamps id cannot be found, and std::runtime_error naming
  // the key for an id outside the vocabulary or an n_text_ctx too small for the prompt and one
  // token.
  explicit WhisperTranscriber(const std::filesystem::path& directory);

  // The language code to use for a requested code or English name, or nothing.
  std::optional<std::string> LanguageCode(const std::string& requested) const;
  // The text of generated ids: special and timestamp ids dropped, clean-up applied when the
  // tokenizer configuration asks for it; not trimmed.
  std::string DecodeText(const std::vector<int>& ids) const;
  // Greedy or sampled decoding of one window of 480,000 samples from `prompt`, keeping at most
  // `budget` tokens. Throws qwen3_asr::TranscriptionCancelled when `cancel` is set.
  WindowResult TranscribeWindow(const std::vector<float>& window, const std::vector<int>& prompt,
                                int budget, float temperature,
                                const std::atomic<bool>& cancel) const;
  // The whole recording: text, language code used, kept token count and "length" when any
  // window reached its budget, else "stop".
  qwen3_asr::TranscriptionResult Transcribe(const std::vector<float>& samples,
                                            const WhisperOptions& options,
                                            const std::atomic<bool>& cancel) const;

  const WhisperModel& model() const { return model_; }
  bool is_multilingual() const { return is_multilingual_; }

 private:
  mlx::core::array Pick(const mlx::core::array& logits, bool first_step,
                        float temperature) const;

  WhisperModel model_;
  qwen3_asr::Tokenizer tokenizer_;
  bool clean_up_tokenization_spaces_ = true;
  bool is_multilingual_ = false;
  int start_of_transcript_id_ = 0;
  int end_of_text_id_ = 0;
  int no_timestamps_id_ = 0;
  int first_timestamp_id_ = 0;
  std::optional<int> transcribe_id_;
  std::map<std::string, int> languages_;
  std::set<int> special_ids_;
  std::optional<mlx::core::array> begin_suppression_;
  std::optional<mlx::core::array> suppression_;
  std::optional<mlx::core::array> timestamps_;
};

}  // namespace whisper
