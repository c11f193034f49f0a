#pragma once

#include <optional>
#include <string>

#include "core/transcription_types.h"
#include "models/sensevoice/transcriber.h"
#include "service/served_model.h"

namespace sensevoice {

// Longest upload sensevoice_httpd transcribes without VAD settings, in seconds: such an upload
// is one pass, whose memory grows with its length (about 2.2 GB at this length at the size of
// SenseVoice-Small). Longer uploads are refused with a client error.
inline constexpr int kMaxSinglePassSeconds = 300;

// The one kind sensevoice_httpd serves: "sensevoice", whose factory loads a SenseVoiceTranscriber
// from the model directory; no extra options, no validator, no route of its own.
asr_service::ServedKind SenseVoiceKind();

// What one upload asks for: the transcription options (`vad` still null) and the Silero VAD
// model directory when the form names one.
struct SenseVoiceRequest {
  SenseVoiceOptions options;
  std::optional<std::string> vad_model_directory;
};

// The form's "language" (as sent, even empty) and "use_itn" (qwen3_asr::FormFlag); with a
// "vad_model_directory" also the six VAD settings, each required, read in the order
// "vad_threshold", "vad_min_speech_ms", "vad_min_silence_ms", "vad_speech_pad_ms",
// "vad_max_chunk_seconds", "vad_chunk_overlap_seconds". Without a directory the six are not
// read at all; a window shorter than one VAD block (cohere_stt::CheckMaxChunkSeconds) is refused
// after the other checks. Throws std::invalid_argument for a field the client can fix.
SenseVoiceRequest RequestOptions(const qwen3_asr::Form& form);

}  // namespace sensevoice
