#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/transcription_types.h"
#include "models/parakeet/model.h"

namespace parakeet {

struct ParakeetOptions {
  // Window length in seconds; 1199 or more selects whole-recording mode (5 s windows with 1 s
  // of overlap), 0.5 or less (and NaN) windows of 0.5 s.
  double chunk_duration = 1200.0;
};

// One decoded token.
struct AlignedToken {
  int id = 0;             // vocabulary index
  std::string text;       // the entry with each U+2581 as a space
  double start = 0.0;     // seconds from the start of the recording (of the window until stitched)
  double duration = 0.0;  // seconds
  bool word_start = false;
};

// Whole recordings of 16 kHz samples into text with one segment per sentence, by greedy
// token-and-duration decoding of overlapping windows. Const after construction; one call at a
// time, each keeping its state in locals.
class ParakeetTranscriber {
 public:
  // Loads the model and builds the per-token text, word-start and special tables.
  explicit ParakeetTranscriber(const std::filesystem::path& model_dir);
  // The same with the weights' floating types chosen; kStored is for tests and the benchmark.
  ParakeetTranscriber(const std::filesystem::path& model_dir, WeightTypes types);

  const ParakeetModel& model() const { return model_; }

  // The text (trimmed), one segment per sentence and the token count. Throws
  // qwen3_asr::TranscriptionCancelled when `cancel` is found set before a decoding step.
  qwen3_asr::TranscriptionResult Transcribe(const std::vector<float>& samples,
                                            const ParakeetOptions& options,
                                            const std::atomic<bool>& cancel) const;

  // The tokens of one window (at least two samples), starts relative to the window.
  std::vector<AlignedToken> DecodeChunk(const std::vector<float>& samples,
                                        const std::atomic<bool>& cancel) const;

 private:
  ParakeetModel model_;
  std::vector<std::string> token_texts_;
  std::vector<bool> word_starts_;
  std::vector<bool> special_;
};

}  // namespace parakeet
