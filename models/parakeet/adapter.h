#pragma once

#include "core/transcription_types.h"
#include "service/served_model.h"

namespace parakeet {

// The one kind parakeet_httpd serves: "parakeet", whose factory loads a ParakeetTranscriber
// from the model directory; no extra options, no validator, no route of its own.
asr_service::ServedKind ParakeetKind();

// The form's "chunk_duration" in seconds, 1200 when absent or empty. Throws
// std::invalid_argument "chunk_duration must be a finite number" for text that is not a whole
// finite single-precision number, and the range message outside 2 to 300 and below 1199.
double ChunkDuration(const qwen3_asr::Form& form);

}  // namespace parakeet
