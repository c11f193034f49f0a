#include "models/cohere_stt/vad_request.h"

#include <stdexcept>
#include <system_error>

#include "models/silero_vad/config.h"
#include "service/form_fields.h"

namespace cohere_stt {
namespace {

// Refuses, without opening any, weight files the loader would read that are not plain files
// (a pipe or device would block or never end) or that together pass the bound.
void CheckWeightFiles(const std::filesystem::path& directory) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() != ".safetensors") continue;
    if (!entry.is_regular_file()) {
      throw std::runtime_error(entry.path().native() + " is not a regular file");
    }
    const std::uintmax_t size = entry.file_size();
    if (size > kMaxRequestedVadBytes - total) {
      throw std::runtime_error("VAD model files in " + directory.native() +
                               " total more than 64 MiB");
    }
    total += size;
  }
}

}  // namespace

template <typename T>
T Required(const std::optional<T>& value, const std::string& field) {
  if (!value) throw std::invalid_argument(field + " is required with vad_model_directory");
  return *value;
}

template float Required<float>(const std::optional<float>&, const std::string&);
template int Required<int>(const std::optional<int>&, const std::string&);

void CheckMaxChunkSeconds(double seconds) {
  if (seconds * 16000.0 < kMinVadChunkSamples) {
    throw std::invalid_argument(
        "vad_max_chunk_seconds must be at least 0.256 (one VAD block of 4096 samples)");
  }
}

std::optional<std::string> VadDirectoryField(const qwen3_asr::Form& form) {
  auto directory = asr_service::TextField(form, "vad_model_directory");
  if (directory && directory->empty()) {
    throw std::invalid_argument("vad_model_directory must name a directory");
  }
  return directory;
}

std::unique_ptr<silero_vad::SileroVAD> LoadRequestedVad(const std::filesystem::path& directory) {
  // The configuration is small and says whether this is a VAD directory at all; only then are
  // the weight files looked at, and only when they fit the bound are they read.
  silero_vad::ReadConfig(directory);
  CheckWeightFiles(directory);
  return std::make_unique<silero_vad::SileroVAD>(directory);
}

const silero_vad::SileroVAD& CachedVad(std::unique_ptr<silero_vad::SileroVAD>& cached_vad,
                                       std::string& cached_vad_directory,
                                       const std::string& directory) {
  if (cached_vad && cached_vad_directory == directory) return *cached_vad;
  // The old model goes before the new one loads, so two are never held at once.
  cached_vad.reset();
  cached_vad_directory.clear();
  auto loaded = LoadRequestedVad(directory);
  cached_vad_directory = directory;
  cached_vad = std::move(loaded);
  return *cached_vad;
}

}  // namespace cohere_stt
