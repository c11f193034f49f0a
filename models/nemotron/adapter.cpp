/*
 * Wraps a NemotronTranscriber as an asr_service::ServedModel that the service loads by the kind
 * name "nemotron_asr" from a model directory. Each upload becomes a job that transcribes its
 * decoded samples with options read from the form. Each websocket connection gets a
 * NemotronRealtimeSession that shares the worker and the one transcriber.
 */
#include "models/nemotron/adapter.h"

#include <memory>
#include <utility>

#include "models/nemotron/realtime_session.h"
#include "service/form_fields.h"
#include "service/realtime_bridge.h"

namespace nemotron {
namespace {

class NemotronModelService : public asr_service::ServedModel {
 public:
  explicit NemotronModelService(const std::filesystem::path& model_dir)
      : transcriber_(model_dir) {}

  asr_service::TranscriptionJob Prepare(std::vector<float> samples,
                                        const qwen3_asr::Form& form) const override {
    // The job captures `this`, so the service must outlive every job it prepares. The form is read
    // into options now, not when the job runs.
    return [service = this, samples = std::move(samples),
            options = RequestOptions(form)](const std::atomic<bool>& cancel) {
      return service->transcriber_.Transcribe(samples, options, cancel);
    };
  }

  // Registers "/v1/realtime": each websocket gets a NemotronRealtimeSession on the worker and
  // this transcriber. The factory lives in the service, as long as the route that calls it.
  void AddHandlers(mg_context* context, qwen3_asr::TranscriptionWorker& worker) override {
    connections_ = [this, &worker](qwen3_asr::SendFunction send)
        -> std::shared_ptr<qwen3_asr::RealtimeConnection> {
      return std::make_shared<NemotronRealtimeSession>(worker, transcriber_, std::move(send));
    };
    asr_service::AddRealtimeHandler(context, connections_);
  }

 private:
  NemotronTranscriber transcriber_;
  asr_service::RealtimeFactory connections_;
};

}  // namespace

NemotronOptions RequestOptions(const qwen3_asr::Form& form) {
  NemotronOptions options;
  options.language = asr_service::TextField(form, "language");
  return options;
}

asr_service::ServedKind NemotronKind() {
  asr_service::ServedKind kind;
  kind.name = "nemotron_asr";
  kind.factory =
      [](const std::filesystem::path& model_dir) -> std::unique_ptr<asr_service::ServedModel> {
    return std::make_unique<NemotronModelService>(model_dir);
  };
  return kind;
}

}  // namespace nemotron
