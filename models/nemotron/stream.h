#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "core/transcription_types.h"
#include "models/nemotron/model.h"
#include "models/nemotron/transcriber.h"

namespace nemotron {

// A frame that never yields the blank would hold the decoder forever when the configuration sets
// no max_symbols: after this many symbols at one encoder frame the decoder moves on.
inline constexpr int kMaxSymbolsPerFrame = 32;

// One incremental transcription: 16 kHz samples in, cut into steps of chunk_frames encoder frames
// (8 mel frames each), each step run through the cache-aware encoder over its new frames only,
// prompted and decoded greedily. Keeps only the audio the next step's features need and
// evaluates its caches at the end of every call, so memory stays bounded however long the
// stream. Not thread-safe; the transcriber must outlive it.
class NemotronStream {
 public:
  struct Token {
    std::string text;               // the entry with each U+2581 as a space
    bool standalone_space = false;  // the text starts a word
    double time = 0.0;              // seconds from the stream's start to the token's frame
  };

  // Throws std::invalid_argument "chunk_frames must be positive" for a step below one frame,
  // and "chunk_frames is too large" for a step whose samples no int holds.
  NemotronStream(const NemotronTranscriber& transcriber, const NemotronOptions& options);

  // Feeds samples and decodes every step whose mel frames now lie wholly inside the audio.
  void Append(const std::vector<float>& samples, const std::atomic<bool>& cancel);
  // Append, then decode everything received; the last step may be short.
  void Finish(const std::vector<float>& samples, const std::atomic<bool>& cancel);
  // Decodes the steps up to mel frame `frame_limit` (-1 or beyond the audio: the whole
  // centre-padded signal); unless `final`, only whole steps. Throws
  // qwen3_asr::TranscriptionCancelled when `cancel` is found set; decoded steps stay.
  void Decode(int frame_limit, bool final, const std::atomic<bool>& cancel);
  // Greedy transducer decoding of one step's prompted encoder frames [1, T, d_model].
  void DecodeChunk(const mlx::core::array& encoded, const std::atomic<bool>& cancel);

  // The running transcript, trimmed.
  std::string Text() const;
  // The transcript with one segment per sentence, the requested language and the token count.
  qwen3_asr::TranscriptionResult Result() const;

  const std::vector<Token>& tokens() const { return tokens_; }
  int chunk_frames() const { return chunk_frames_; }
  // Called with each step's prompted encoder frames before they are decoded; for tests and
  // diagnostics.
  void ObserveSteps(std::function<void(const mlx::core::array&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  void EvaluateState();
  void TrimBuffer();

  const NemotronTranscriber& transcriber_;
  std::optional<std::string> language_;
  int prompt_index_ = 0;
  int chunk_frames_ = 0;
  std::vector<float> buffer_;
  std::int64_t dropped_ = 0;  // samples removed from the buffer's front, a multiple of the hop
  std::vector<LayerCache> caches_;
  std::optional<mlx::core::array> mel_history_;  // the last at most 16 mel frames fed
  int encoder_frames_done_ = 0;
  int mel_frames_done_ = 0;
  int last_token_ = 0;  // the vocabulary size (blank) until the first token
  std::optional<LstmState> prediction_state_;
  int decoded_frames_ = 0;
  std::vector<Token> tokens_;
  std::function<void(const mlx::core::array&)> observer_;
};

}  // namespace nemotron
