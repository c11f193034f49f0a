#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/transcription_types.h"
#include "models/nemotron/model.h"
#include "models/sortformer/features.h"

namespace nemotron {

// What a transcription or a realtime session asks of its stream.
struct NemotronOptions {
  std::optional<std::string> language;  // prompt language; absent: the configuration's default
  std::optional<int> chunk_frames;      // encoder frames per step; absent: right context + 1
};

// The Nemotron model with its log-mel front end and token tables. Const after construction; a
// NemotronStream (models/nemotron/stream.h) holds all per-transcription state, so one
// transcriber serves any number of streams one after the other.
class NemotronTranscriber {
 public:
  // Loads the model, then the front end from "preprocessor" of config.json, then the tables.
  explicit NemotronTranscriber(const std::filesystem::path& model_dir);

  const NemotronModel& model() const { return model_; }
  const sortformer::ProcessorConfig& front_end() const { return front_end_; }
  const sortformer::FeatureExtractor& extractor() const { return extractor_; }

  // Seconds of one encoder frame: subsampling_factor * hop / rate (0.08 s at hop 160, 16 kHz).
  double frame_seconds() const;
  // Control entries such as "<en-US>", "<|endoftext|>", "<unk>" and "<pad>" steer the decoder
  // but are no text; false for an id outside the vocabulary.
  bool IsSpecialToken(int id) const;
  // The entry with each U+2581 as a space; std::out_of_range outside the vocabulary.
  const std::string& TokenText(int id) const;
  // The token text starts a word (app_port::StartsWord); std::out_of_range outside the vocabulary.
  bool HasStandaloneSpace(int id) const;

  // All of `samples` (16 kHz) through one stream, finished: the text, one segment per sentence,
  // the requested language and the token count. Throws qwen3_asr::TranscriptionCancelled when
  // `cancel` is found set, std::invalid_argument for a chunk_frames below 1.
  qwen3_asr::TranscriptionResult Transcribe(const std::vector<float>& samples,
                                            const NemotronOptions& options,
                                            const std::atomic<bool>& cancel) const;

 private:
  NemotronModel model_;
  sortformer::ProcessorConfig front_end_;
  sortformer::FeatureExtractor extractor_;
  std::vector<std::string> token_texts_;
  std::vector<bool> standalone_spaces_;
  std::vector<bool> special_;
};

}  // namespace nemotron
