#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_port/sentencepiece.h"
#include "core/transcription_types.h"
#include "models/sensevoice/model.h"
#include "models/silero_vad/detector.h"
#include "models/silero_vad/timestamps.h"

namespace sensevoice {

// The options of one transcription. The last three are used only with a VAD model.
struct SenseVoiceOptions {
  std::optional<std::string> language;             // absent (or not a known language): detected
  bool use_itn = false;                            // ask for inverse text normalisation
  const silero_vad::SileroVAD* vad = nullptr;      // null: one pass over everything; caller owns it
  silero_vad::TimestampOptions timestamp_options;  // how probabilities become speech ranges
  double max_chunk_seconds = 0.0;      // the longest window; must hold at least one sample
  double chunk_overlap_seconds = 0.0;  // overlap of consecutive windows of one speech range
};

// {chunk samples, overlap samples} at 16 kHz, truncated. Throws std::invalid_argument when the
// chunk holds no sample, the overlap is negative or NaN, or the overlap is not shorter.
std::pair<std::size_t, std::size_t> ChunkSampleCounts(double max_chunk_seconds,
                                                      double overlap_seconds);

// 16 kHz samples into text with the detected language, emotion and audio event: one pass over the
// whole recording, or with a VAD model one pass per speech window, the texts joined where they
// overlap. Const after construction; every call keeps its state in locals.
class SenseVoiceTranscriber {
 public:
  // The outcome of one pass.
  struct Pass {
    std::string text;  // trimmed of spaces
    std::string language;
    std::string emotion;
    std::string event;
    int token_count = 0;
  };

  // Loads the model, then the vocabulary from the directory's first ".model" file by name.
  // Throws std::runtime_error "no SentencePiece .model file in <dir>" when there is none, besides
  // the model's and the vocabulary's own errors.
  explicit SenseVoiceTranscriber(const std::filesystem::path& model_dir);

  const SenseVoiceModel& model() const { return model_; }
  const app_port::SentencePieceVocabulary& vocabulary() const { return vocabulary_; }

  // The text, the language (absent only when a VAD model found no speech with text), one segment
  // per pass and the token count. Throws qwen3_asr::TranscriptionCancelled when `cancel` is set
  // before a pass, and ChunkSampleCounts' errors with a VAD model.
  qwen3_asr::TranscriptionResult Transcribe(const std::vector<float>& samples,
                                            const SenseVoiceOptions& options,
                                            const std::atomic<bool>& cancel) const;

  // One pass: the tags of the four query rows, then greedy CTC (blank 0) over the audio rows.
  // With a `cancel` flag, qwen3_asr::TranscriptionCancelled when it is seen set between two
  // encoder layers.
  Pass TranscribePass(const std::vector<float>& samples, int language_query, bool use_itn,
                      const std::atomic<bool>* cancel = nullptr) const;

 private:
  SenseVoiceModel model_;
  app_port::SentencePieceVocabulary vocabulary_;
};

}  // namespace sensevoice
