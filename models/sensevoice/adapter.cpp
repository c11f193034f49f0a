#include "models/sensevoice/adapter.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/multipart.h"
#include "models/cohere_stt/vad_request.h"
#include "service/form_fields.h"

namespace sensevoice {
namespace {

// The readers of required VAD settings are the Cohere server's, shared as they are.
using cohere_stt::Required;

constexpr std::size_t kMaxSinglePassSamples = std::size_t{kMaxSinglePassSeconds} * 16000;

class SenseVoiceModelService : public asr_service::ServedModel {
 public:
  explicit SenseVoiceModelService(const std::filesystem::path& model_dir)
      : transcriber_(model_dir) {}

  asr_service::TranscriptionJob Prepare(std::vector<float> samples,
                                        const qwen3_asr::Form& form) const override {
    SenseVoiceRequest request = RequestOptions(form);
    if (!request.vad_model_directory && samples.size() > kMaxSinglePassSamples) {
      throw std::invalid_argument(
          "audio longer than " + std::to_string(kMaxSinglePassSeconds) +
          " seconds needs vad_model_directory with the VAD settings vad_threshold, "
          "vad_min_speech_ms, vad_min_silence_ms, vad_speech_pad_ms, vad_max_chunk_seconds and "
          "vad_chunk_overlap_seconds");
    }
    return [service = this, samples = std::move(samples), options = std::move(request.options),
            directory =
                std::move(request.vad_model_directory)](const std::atomic<bool>& cancel) mutable {
      if (directory) {
        options.vad = &cohere_stt::CachedVad(service->cached_vad_, service->cached_vad_directory_,
                                             *directory);
      }
      return service->transcriber_.Transcribe(samples, options, cancel);
    };
  }

 private:
  SenseVoiceTranscriber transcriber_;
  // The VAD model of the last request that named a directory, and that directory; only jobs, all
  // on the worker thread, touch them.
  mutable std::unique_ptr<silero_vad::SileroVAD> cached_vad_;
  mutable std::string cached_vad_directory_;
};

// A required number of seconds: present, not empty and a finite single-precision number, then
// read again in double precision.
double Seconds(const qwen3_asr::Form& form, const std::string& name) {
  Required<float>(asr_service::NumberField(form, name), name);
  return std::stod(*asr_service::TextField(form, name));
}

}  // namespace

SenseVoiceRequest RequestOptions(const qwen3_asr::Form& form) {
  SenseVoiceRequest request;
  SenseVoiceOptions& options = request.options;
  options.language = asr_service::TextField(form, "language");
  options.use_itn = qwen3_asr::FormFlag(asr_service::TextField(form, "use_itn"));
  request.vad_model_directory = cohere_stt::VadDirectoryField(form);
  // Without a directory the six settings are not read, even malformed ones; the options keep
  // their defaults (0.5, 250, 100 and 30 ms, 0 and 0 s), which no VAD model uses.
  if (!request.vad_model_directory) return request;
  silero_vad::TimestampOptions& timestamps = options.timestamp_options;
  timestamps.threshold =
      Required<float>(asr_service::NumberField(form, "vad_threshold"), "vad_threshold");
  timestamps.min_speech_duration_ms =
      Required<int>(asr_service::IntegerField(form, "vad_min_speech_ms"), "vad_min_speech_ms");
  timestamps.min_silence_duration_ms =
      Required<int>(asr_service::IntegerField(form, "vad_min_silence_ms"), "vad_min_silence_ms");
  timestamps.speech_pad_ms =
      Required<int>(asr_service::IntegerField(form, "vad_speech_pad_ms"), "vad_speech_pad_ms");
  options.max_chunk_seconds = Seconds(form, "vad_max_chunk_seconds");
  options.chunk_overlap_seconds = Seconds(form, "vad_chunk_overlap_seconds");
  if (!(timestamps.threshold >= 0.0f && timestamps.threshold <= 1.0f) ||
      timestamps.min_speech_duration_ms < 0 || timestamps.min_silence_duration_ms < 0 ||
      timestamps.speech_pad_ms < 0) {
    throw std::invalid_argument("VAD settings must be nonnegative");
  }
  ChunkSampleCounts(options.max_chunk_seconds, options.chunk_overlap_seconds);
  cohere_stt::CheckMaxChunkSeconds(options.max_chunk_seconds);
  return request;
}

asr_service::ServedKind SenseVoiceKind() {
  asr_service::ServedKind kind;
  kind.name = "sensevoice";
  kind.factory =
      [](const std::filesystem::path& model_dir) -> std::unique_ptr<asr_service::ServedModel> {
    return std::make_unique<SenseVoiceModelService>(model_dir);
  };
  return kind;
}

}  // namespace sensevoice
