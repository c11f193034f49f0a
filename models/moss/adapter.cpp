#include "models/moss/adapter.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/multipart.h"
#include "core/qwen3_asr_transcriber.h"
#include "models/moss/realtime_session.h"
#include "service/realtime_bridge.h"
#include "service/form_fields.h"

namespace moss {
namespace {

class MossModelService : public asr_service::ServedModel {
 public:
  explicit MossModelService(const std::filesystem::path& model_dir) : transcriber_(model_dir) {}

  // Registers "/v1/realtime": each websocket gets a MossRealtimeSession on the worker and this
  // transcriber. The factory lives in the service, as long as the route that calls it.
  void AddHandlers(mg_context* context, qwen3_asr::TranscriptionWorker& worker) override {
    connections_ = [this, &worker](qwen3_asr::SendFunction send)
        -> std::shared_ptr<qwen3_asr::RealtimeConnection> {
      return std::make_shared<MossRealtimeSession>(worker, transcriber_, std::move(send));
    };
    asr_service::AddRealtimeHandler(context, connections_);
  }

  asr_service::TranscriptionJob Prepare(std::vector<float> samples,
                                        const qwen3_asr::Form& form) const override {
    MossOptions options = RequestOptions(form);
    // A prompt that leaves no room for an answer is a client error, refused before the job.
    transcriber_.CheckContext(samples, options);
    return [service = this, samples = std::move(samples),
            options = std::move(options)](const std::atomic<bool>& cancel) {
      return service->transcriber_.Transcribe(samples, options, cancel);
    };
  }

 private:
  MossTranscriber transcriber_;
  asr_service::RealtimeFactory connections_;
};

}  // namespace

MossOptions RequestOptions(const qwen3_asr::Form& form) {
  MossOptions options;
  // The prompt is checked before the token count, so a request with both wrong reports it.
  options.prompt = asr_service::TextField(form, "prompt");
  ValidatePrompt(options.prompt);
  options.max_new_tokens = asr_service::IntegerField(form, "max_new_tokens");
  if (options.max_new_tokens && *options.max_new_tokens < 0) {
    throw std::invalid_argument("max_new_tokens must not be negative");
  }
  if (options.max_new_tokens && *options.max_new_tokens > qwen3_asr::kMaxNewTokensLimit) {
    throw std::invalid_argument("max_new_tokens must be at most " +
                                std::to_string(qwen3_asr::kMaxNewTokensLimit));
  }
  options.stop_at_end_of_text =
      qwen3_asr::FormFlag(asr_service::TextField(form, "stop_at_end_of_text"));
  options.stop_on_token_loop =
      qwen3_asr::FormFlag(asr_service::TextField(form, "stop_on_token_loop"));
  return options;
}

asr_service::ServedKind MossKind() {
  asr_service::ServedKind kind;
  kind.name = "moss_stt_diarize";
  kind.factory =
      [](const std::filesystem::path& model_dir) -> std::unique_ptr<asr_service::ServedModel> {
    return std::make_unique<MossModelService>(model_dir);
  };
  return kind;
}

}  // namespace moss
