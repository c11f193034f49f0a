#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qwen3_asr {

// Why decoding ended: an end token (kStop) or the token limit (kLength).
enum class FinishReason : std::int32_t { kStop = 0, kLength = 1 };

// Which STFT frames the log-mel keeps and which audio-token count applies.
// kReference drops the last frame and counts in integers; kTavuApp keeps every frame.
enum class AudioLayout : std::int32_t { kReference = 0, kTavuApp = 1 };

// Options of one transcription. A value-initialised record holds the defaults.
struct TranscriptionOptions {
  std::optional<std::string> language;       // already normalised; absent lets the model detect it
  std::optional<std::string> prompt;         // context text for the system turn
  std::optional<std::int32_t> max_new_tokens;  // absent or 0: the transcriber's own budget
  bool stop_at_end_of_text = false;          // end-of-text also ends decoding
  bool stop_on_token_loop = false;           // end early when IsTokenLoop reports a loop
  AudioLayout audio_layout = AudioLayout::kReference;
  std::vector<std::int32_t> prefix_ids;      // known start of the answer; decoding continues after it
  std::string text_prefix;                   // put in front of the decoded text
};

// One timed piece of a transcript; times in seconds.
struct SpeakerSegment {
  double start = 0.0;
  double end = 0.0;
  std::string speaker;
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> emotion;
  std::optional<std::string> event;
};

struct TranscriptionResult {
  std::string text;
  std::optional<std::string> language;  // detected or requested; absent when neither is known
  std::int32_t generated_token_count = 0;
  FinishReason finish_reason = FinishReason::kStop;
  std::vector<SpeakerSegment> segments;  // empty unless the family produces them
};

// Thrown by a job whose cancel flag is found set.
class TranscriptionCancelled : public std::runtime_error {
 public:
  TranscriptionCancelled() : std::runtime_error("transcription cancelled") {}
};

// One received part of a multipart form: its bytes, and its filename when sent as a file. The
// bytes are a view into the request body the form was read from, which must outlive the form.
struct FormField {
  std::string_view value;
  std::optional<std::string> filename;
};

// Part name (exact bytes) to part.
using Form = std::map<std::string, FormField>;

// "stop" for kStop, "length" for anything else.
const char* FinishReasonName(FinishReason reason);

// One insertion-ordered object per segment: "start", "end", "speaker", "text", then
// "language", "emotion" and "event" when present.
nlohmann::ordered_json SpeakerSegmentsJson(const std::vector<SpeakerSegment>& segments);

}  // namespace qwen3_asr
