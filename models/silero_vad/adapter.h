#pragma once

#include "service/served_model.h"

namespace silero_vad {

// The "silero_vad" model kind of a server: its factory loads a VADService from the model
// directory (on the worker thread), and the served model registers "/v1/vad/speech_timestamps"
// and "/v1/vad/stream" and reports the service's counters on "/health". It transcribes nothing
// and has no options of its own.
asr_service::ServedKind VadKind();

}  // namespace silero_vad
