/*
 * Serves Parakeet through the generic service. The factory loads one transcriber per model
 * directory. Prepare checks chunk_duration and builds each request's job, which runs a full
 * transcription with that duration.
 */
#include "models/parakeet/adapter.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "models/parakeet/transcriber.h"
#include "service/form_fields.h"

namespace parakeet {
namespace {

constexpr double kDefaultChunkSeconds = 1200.0;

class ParakeetModelService : public asr_service::ServedModel {
 public:
  explicit ParakeetModelService(const std::filesystem::path& model_dir)
      : transcriber_(model_dir) {}

  asr_service::TranscriptionJob Prepare(std::vector<float> samples,
                                        const qwen3_asr::Form& form) const override {
    // Validated here so a bad form fails before any job exists.
    const double chunk_duration = ChunkDuration(form);
    // The job holds a plain pointer to the service, so the service must outlive it; the samples
    // are moved in.
    return [service = this, samples = std::move(samples),
            chunk_duration](const std::atomic<bool>& cancel) {
      return service->transcriber_.Transcribe(samples, ParakeetOptions{chunk_duration}, cancel);
    };
  }

 private:
  ParakeetTranscriber transcriber_;
};

}  // namespace

double ChunkDuration(const qwen3_asr::Form& form) {
  const std::optional<float> value = asr_service::NumberField(form, "chunk_duration");
  // Compared after the rounding to single precision: a text that rounds to 300 is accepted.
  const double seconds = value ? static_cast<double>(*value) : kDefaultChunkSeconds;
  // Accepted: 2 to 300, or 1199 and above; e.g. 600 and 1.5 are refused, 1199.5 passes.
  if (seconds < 2.0 || (seconds > 300.0 && seconds < 1199.0)) {
    throw std::invalid_argument(
        "chunk_duration must be 2 to 300 seconds, or 1199 or more for a whole recording");
  }
  return seconds;
}

asr_service::ServedKind ParakeetKind() {
  asr_service::ServedKind kind;
  kind.name = "parakeet";
  kind.factory = [](const std::filesystem::path& model_dir) -> std::unique_ptr<asr_service::ServedModel> {
    return std::make_unique<ParakeetModelService>(model_dir);
  };
  return kind;
}

}  // namespace parakeet
