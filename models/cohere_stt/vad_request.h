#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/transcription_types.h"
#include "models/silero_vad/detector.h"

// The Silero VAD model that an upload names by its "vad_model_directory" field: the field and
// its settings as a server adapter reads them, the bounded loading of the directory and the one
// model an adapter keeps for the next request. The Cohere and SenseVoice servers share them.
namespace cohere_stt {

// Largest total size of the "*.safetensors" files of a directory a request names. The real
// model's weights take 1.2 MB.
inline constexpr std::uintmax_t kMaxRequestedVadBytes = std::uintmax_t{64} << 20;

// The shortest "vad_max_chunk_seconds" a request may give: one VAD block of 4,096 samples
// (0.256 s). Shorter pieces would multiply the passes without end.
inline constexpr int kMinVadChunkSamples = 4096;

// Throws std::invalid_argument "vad_max_chunk_seconds must be at least 0.256 (one VAD block of
// 4096 samples)" for `seconds` below kMinVadChunkSamples at 16 kHz.
void CheckMaxChunkSeconds(double seconds);

// The value of a VAD setting that a request with "vad_model_directory" must give; throws
// std::invalid_argument "<field> is required with vad_model_directory" when it has none.
// Defined for float and int.
template <typename T>
T Required(const std::optional<T>& value, const std::string& field);

// "vad_model_directory" as sent, or no value when absent. Throws std::invalid_argument
// "vad_model_directory must name a directory" when it is present but empty.
std::optional<std::string> VadDirectoryField(const qwen3_asr::Form& form);

// Loads the VAD model in `directory`, a path a client chose: config.json must be a Silero VAD
// configuration and the "*.safetensors" files regular files totalling at most
// kMaxRequestedVadBytes, both checked before any weight is read. Throws std::runtime_error (or
// the configuration's own errors) for a directory it refuses or cannot load.
std::unique_ptr<silero_vad::SileroVAD> LoadRequestedVad(const std::filesystem::path& directory);

// The model of `directory` from an adapter's cache: the cached one when it was loaded from
// exactly this text, else a new one from LoadRequestedVad, loaded after the old one is
// destroyed. The model and its directory change together: after a failed load both are empty.
// Worker thread only.
const silero_vad::SileroVAD& CachedVad(std::unique_ptr<silero_vad::SileroVAD>& cached_vad,
                                       std::string& cached_vad_directory,
                                       const std::string& directory);

}  // namespace cohere_stt
