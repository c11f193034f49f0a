#include "models/cohere_stt/adapter.h"

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/multipart.h"
#include "models/cohere_stt/transcriber.h"
#include "models/cohere_stt/vad_request.h"
#include "service/form_fields.h"

namespace cohere_stt {
namespace {

// The six VAD settings, all required once a directory is named, read in this order so that the
// first one missing is the one reported.
silero_vad::SpeechSegmentConfig ReadVadSettings(const qwen3_asr::Form& form) {
  using asr_service::IntegerField;
  using asr_service::NumberField;
  silero_vad::SpeechSegmentConfig settings;
  settings.threshold = Required<float>(NumberField(form, "vad_threshold"), "vad_threshold");
  settings.min_speech_ms =
      Required<int>(IntegerField(form, "vad_min_speech_ms"), "vad_min_speech_ms");
  settings.min_silence_ms =
      Required<int>(IntegerField(form, "vad_min_silence_ms"), "vad_min_silence_ms");
  settings.speech_pad_ms =
      Required<int>(IntegerField(form, "vad_speech_pad_ms"), "vad_speech_pad_ms");
  settings.merge_gap_seconds =
      Required<float>(NumberField(form, "vad_merge_gap_seconds"), "vad_merge_gap_seconds");
  settings.max_chunk_seconds =
      Required<float>(NumberField(form, "vad_max_chunk_seconds"), "vad_max_chunk_seconds");
  // The number readers give finite values only; the ranges are checked together.
  if (!(settings.threshold >= 0.0f && settings.threshold <= 1.0f) || settings.min_speech_ms < 0 ||
      settings.min_silence_ms < 0 || settings.speech_pad_ms < 0 ||
      !(settings.merge_gap_seconds >= 0.0f) || !(settings.max_chunk_seconds > 0.0f)) {
    throw std::invalid_argument("VAD settings must be finite and nonnegative");
  }
  CheckMaxChunkSeconds(settings.max_chunk_seconds);
  return settings;
}

// The options of one upload and the VAD directory it names, checked in the order a client sees
// the errors. Throws std::invalid_argument for a field the client can fix.
CohereOptions RequestOptions(const qwen3_asr::Form& form,
                             std::optional<std::string>& vad_directory) {
  CohereOptions options;
  options.language = asr_service::TextField(form, "language").value_or("en");
  const auto punctuation = asr_service::TextField(form, "use_punctuation");
  options.use_punctuation = !punctuation || qwen3_asr::FormFlag(punctuation);
  options.max_new_tokens = asr_service::IntegerField(form, "max_new_tokens").value_or(0);
  options.temperature = asr_service::NumberField(form, "temperature").value_or(0.0f);
  if (options.max_new_tokens < 0) throw std::invalid_argument("max_new_tokens must be nonnegative");
  if (options.temperature < 0.0f) throw std::invalid_argument("temperature must be nonnegative");
  options.chunk_duration = asr_service::NumberField(form, "chunk_duration").value_or(1200.0f);
  options.min_chunk_duration = asr_service::NumberField(form, "min_chunk_duration").value_or(1.0f);
  if (!(options.chunk_duration > 0.0f) || !(options.min_chunk_duration >= 0.0f)) {
    throw std::invalid_argument("chunk durations must be finite and nonnegative");
  }
  // Without a directory the VAD fields are not read at all, malformed or not.
  vad_directory = VadDirectoryField(form);
  if (vad_directory) options.vad_settings = ReadVadSettings(form);
  return options;
}

class CohereModelService : public asr_service::ServedModel {
 public:
  explicit CohereModelService(const std::filesystem::path& model_dir) : transcriber_(model_dir) {}

  asr_service::TranscriptionJob Prepare(std::vector<float> samples,
                                        const qwen3_asr::Form& form) const override {
    std::optional<std::string> vad_directory;
    CohereOptions options = RequestOptions(form, vad_directory);
    return [service = this, samples = std::move(samples), options = std::move(options),
            vad_directory = std::move(vad_directory)](const std::atomic<bool>& cancel) mutable {
      // The cache is touched only here, on the worker thread, one job at a time.
      if (vad_directory) {
        options.vad = &CachedVad(service->cached_vad_, service->cached_vad_directory_,
                                 *vad_directory);
      }
      return service->transcriber_.Transcribe(samples, options, cancel);
    };
  }

 private:
  CohereTranscriber transcriber_;
  // The VAD model of the last upload that named a directory, and that directory.
  mutable std::unique_ptr<silero_vad::SileroVAD> cached_vad_;
  mutable std::string cached_vad_directory_;
};

}  // namespace

asr_service::ServedKind CohereKind() {
  asr_service::ServedKind kind;
  kind.name = "cohere_stt";
  kind.factory =
      [](const std::filesystem::path& model_dir) -> std::unique_ptr<asr_service::ServedModel> {
    return std::make_unique<CohereModelService>(model_dir);
  };
  return kind;
}

}  // namespace cohere_stt
