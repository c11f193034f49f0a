#pragma once

#include "core/transcription_types.h"
#include "models/nemotron/transcriber.h"
#include "service/served_model.h"

namespace nemotron {

// The one kind nemotron_asr_httpd serves: "nemotron_asr", whose factory loads a
// NemotronTranscriber from the model directory; no extra options, no validator. Its model also
// serves "/v1/realtime" with NemotronRealtimeSession.
asr_service::ServedKind NemotronKind();

// The options of one upload: "language" as sent (also when empty), absent without the field.
// Every other field is ignored: uploads always take steps of right context + 1 frames.
NemotronOptions RequestOptions(const qwen3_asr::Form& form);

}  // namespace nemotron
