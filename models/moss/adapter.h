#pragma once

#include "core/transcription_types.h"
#include "models/moss/transcriber.h"
#include "service/served_model.h"

namespace moss {

// The one kind moss_stt_diarize_httpd serves: "moss_stt_diarize", whose factory loads a
// MossTranscriber from the model directory; no extra options, no validator. An upload whose
// prompt leaves the decoder's context no room (MossTranscriber::CheckContext) is refused before
// its job.
asr_service::ServedKind MossKind();

// The options of one upload: "prompt" (as sent, checked by ValidatePrompt first),
// "max_new_tokens" (an integer, 0 to 65536; absent, empty or 0: the automatic budget),
// "stop_at_end_of_text" and "stop_on_token_loop" (qwen3_asr::FormFlag). Other fields, "language"
// included, are ignored. Throws std::invalid_argument for a field the client can fix.
MossOptions RequestOptions(const qwen3_asr::Form& form);

}  // namespace moss
