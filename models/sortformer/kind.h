#pragma once

#include <filesystem>
#include <memory>

#include "service/served_model.h"

namespace sortformer {

// The "sortformer" kind of a server: streaming speaker diarization on the websocket
// "/v1/diarization/stream", no transcription route, no options of its own.
asr_service::ServedKind Kind();

// The kind's factory: loads the diarization service of `dir` (its exceptions are the load
// failure), then stops MLX from keeping freed buffers for the rest of the process.
std::unique_ptr<asr_service::ServedModel> LoadServedModel(const std::filesystem::path& dir);

}  // namespace sortformer
