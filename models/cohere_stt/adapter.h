#pragma once

#include "service/served_model.h"

namespace cohere_stt {

// The one kind cohere_stt_httpd serves: "cohere_stt", whose factory loads a CohereTranscriber
// from the model directory; no extra options, no validator. Its uploads may name a Silero VAD
// directory ("vad_model_directory" with six settings, "vad_max_chunk_seconds" at least one VAD
// block); the last such model stays loaded.
asr_service::ServedKind CohereKind();

}  // namespace cohere_stt
