#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_port/sentencepiece.h"
#include "core/transcription_types.h"
#include "models/cohere_stt/model.h"
#include "models/cohere_stt/segments.h"
#include "models/silero_vad/detector.h"

namespace cohere_stt {

// The settings of one transcription.
struct CohereOptions {
  std::string language = "en";      // a name or code of the language table; anything else: "en"
  bool use_punctuation = true;      // "<|pnc|>" in the prompt, else "<|nopnc|>"
  int max_new_tokens = 0;           // budget of the whole transcription; 0: max_sequence_length
  float temperature = 0.0f;         // 0 decodes greedily, more samples
  float chunk_duration = 1200.0f;   // seconds; longer audio is cut near every such interval
  float min_chunk_duration = 1.0f;  // seconds; cut pieces shorter than this are zero-padded
  const silero_vad::SileroVAD* vad = nullptr;    // segments by speech when set; not owned
  silero_vad::SpeechSegmentConfig vad_settings;  // read only when vad is set
};

// The result of one piece of audio.
struct ChunkTranscription {
  std::string text;               // trimmed
  int generated_token_count = 0;  // kept tokens; the end token is not counted
  bool reached_limit = false;     // the piece's token budget ran out
};

// The language code of a name or code ("English", "EN" and "en" give "en"); "en" for anything
// outside the table.
std::string LanguageCode(const std::string& language);

// The sample ranges [start, end) of audio cut without a VAD model: the whole of it when it lasts
// at most chunk_duration seconds, else a cut at the quietest 0.1 s within 5 s of every
// chunk_duration seconds after the previous cut, each piece but the last at least 1 s long.
std::vector<silero_vad::Timestamp> EnergyCuts(const std::vector<float>& samples,
                                              float chunk_duration);

// One piece of a transcription: the samples [start, end) of the recording, then zeros up to
// `length` samples in all.
struct Piece {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t length = 0;  // at least end - start
};

// The pieces of the ranges EnergyCuts or SegmentSpeech (`by_speech`) gave. Of two or more cut
// pieces, those shorter than min_chunk_duration seconds are padded to it, whatever the cut step,
// but never beyond 2^27 samples (2 h 20 min); a lone piece and speech ranges keep their length.
std::vector<Piece> PlanPieces(const std::vector<silero_vad::Timestamp>& ranges, bool by_speech,
                              float min_chunk_duration);

// Speech to text with the Cohere model: the audio is cut into pieces (EnergyCuts, or the speech
// SegmentSpeech finds), each piece is encoded and decoded on its own after a fixed prompt, and
// the piece texts are joined with "\n". Const after construction; one call at a time.
class CohereTranscriber {
 public:
  // Loads the model, "tokenizer.model" and the added tokens of "tokenizer_config.json". Throws
  // std::runtime_error for an unusable directory, also when an added token the prompt can use
  // has no row in the token table.
  explicit CohereTranscriber(const std::filesystem::path& model_dir);

  // 16 kHz mono samples to text. Throws qwen3_asr::TranscriptionCancelled when cancel is set.
  qwen3_asr::TranscriptionResult Transcribe(const std::vector<float>& samples,
                                            const CohereOptions& options,
                                            const std::atomic<bool>& cancel) const;
  // One piece after the given prompt, with at most max_new_tokens generated tokens.
  ChunkTranscription TranscribeChunk(const std::vector<float>& samples,
                                     const std::vector<int>& prompt, int max_new_tokens,
                                     float temperature, const std::atomic<bool>& cancel) const;
  // The text of ids, added tokens left out, untrimmed.
  std::string DecodeText(const std::vector<int>& ids) const;
  // The prompt ids for a language (name or code) and punctuation setting; a prompt token the
  // tokenizer lacks is left out.
  std::vector<int> PromptIds(const std::string& language, bool use_punctuation) const;

  const CohereModel& model() const { return model_; }
  int end_of_text_id() const { return end_of_text_id_; }

 private:
  CohereModel model_;
  app_port::SentencePieceVocabulary vocabulary_;
  std::map<std::string, int> added_tokens_;
  std::set<int> added_token_ids_;
  int end_of_text_id_ = 0;
};

}  // namespace cohere_stt
