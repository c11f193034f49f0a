/*
 * A fake served model for the service tests. It reads fake_model.json from its directory to set a
 * load delay, a load error, whether it transcribes and its upload memory limit. Prepare turns each
 * request form into a job whose sleep, text and way of failing come from form fields. Jobs and
 * realtime EchoSessions run on the TranscriptionWorker and sleep in 2 ms steps while watching the
 * cancel flag. Each cancellation they notice raises cancelled_, which RequestStates reports under
 * "cancelled".
 */
#include "tests/service/fake_model.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/multipart.h"
#include "core/realtime_connection.h"
#include "core/worker.h"
#include "service/form_fields.h"

namespace service_test {
namespace {

using qwen3_asr::TranscriptionCancelled;
using qwen3_asr::TranscriptionResult;

// Sleeps in small steps, giving up with TranscriptionCancelled when the flag is set.
void Sleep(int milliseconds, const std::atomic<bool>& cancel, std::atomic<int>& cancelled) {
  // The deadline is fixed before the loop, so a set flag is noticed within about one 2 ms step.
  // With 0 ms the loop never runs, so cancellation is not checked at all.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cancel.load(std::memory_order_acquire)) {
      // The count goes up before the throw, so RequestStates already sees it while the worker
      // unwinds the job.
      ++cancelled;
      throw TranscriptionCancelled();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Echoes client events: directly, through a worker job, or after a sleeping decode.
class EchoSession : public qwen3_asr::RealtimeConnection {
 public:
  EchoSession(qwen3_asr::SendFunction send, qwen3_asr::TranscriptionWorker& worker,
              std::atomic<int>& cancelled)
      : RealtimeConnection(std::move(send)), worker_(worker), cancelled_(cancelled) {}

  bool Handle(const nlohmann::json& event) override {
    const std::string type = event.value("type", std::string());
    // "bytes" asks for that many bytes of data in the answer instead of an echo.
    const int bytes = event.value("bytes", -1);
    // For example, {"bytes":3} answers with data "xxx"; without "bytes" or "data" the data is JSON
    // null.
    const nlohmann::json data = bytes >= 0 ? nlohmann::json(std::string(bytes, 'x'))
                                           : event.value("data", nlohmann::json());
    if (type == "echo") {
      Send({{"type", "echo"}, {"data", data}});
    } else if (type == "echo.worker" || type == "decode") {
      const int sleep_ms = event.value("sleep_ms", 0);
      const bool fail = event.value("fail", false);
      // The callback holds only a weak pointer, so a queued job does not keep a closed session
      // alive. If the session is gone, the result is dropped.
      std::weak_ptr<RealtimeConnection> self = weak_from_this();
      // The job captures a pointer to the shared counter rather than the session, since it may
      // outlive the session.
      auto* cancelled = &cancelled_;
      worker_.Submit(
          [sleep_ms, fail, data, cancelled](const std::atomic<bool>& cancel) {
            Sleep(sleep_ms, cancel, *cancelled);
            if (fail) throw std::runtime_error("fake decode failure");
            TranscriptionResult result;
            // The data travels through result.text as dumped JSON and is parsed back in the
            // callback before it is sent.
            result.text = data.dump();
            return result;
          },
          cancel_,
          [self, type](std::optional<TranscriptionResult> result, std::exception_ptr error) {
            auto session = self.lock();
            if (session == nullptr) return;
            if (error) {
              session->ReportDecodeFailure(error);
            } else {
              session->Send({{"type", type}, {"data", nlohmann::json::parse(result->text)}});
            }
          });
    } else if (type == "audio") {
      if (auto samples = AppendedSamples(event.value("audio", nlohmann::json()))) {
        // A count is sent only when AppendedSamples yields samples for the event.
        Send({{"type", "audio"}, {"samples", samples->size()}});
      }
    } else if (type == "session.update") {
      if (auto session = ManualTurnSession(event)) {
        Send({{"type", "session.updated"}, {"session", *session}});
      }
    } else if (type == "done") {
      Send({{"type", "done"}});
      // Returning false ends the session once "done" has been sent.
      return false;
    } else if (type == "throw") {
      throw std::runtime_error("fake session failure");
    } else {
      // An unknown event type gets an error answer and the session continues.
      SendError("invalid_request_error", "invalid_event", "Unknown event type.");
    }
    return true;
  }

 private:
  qwen3_asr::TranscriptionWorker& worker_;
  std::atomic<int>& cancelled_;
};

nlohmann::json ReadSettings(const std::filesystem::path& directory) {
  // Opening a named pipe here blocks until someone writes it: a load that never ends.
  std::ifstream in(directory / "fake_model.json");
  if (!in) throw std::runtime_error("model directory has no fake_model.json");
  return nlohmann::json::parse(in);
}

}  // namespace

FakeModel::FakeModel(const std::filesystem::path& directory, int default_sleep_ms, bool transcribes)
    : default_sleep_ms_(default_sleep_ms), transcribes_(transcribes) {
  const auto settings = ReadSettings(directory);
  // The delay comes before the error check, so a slow load can still fail at its end.
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.value("load_delay_ms", 0)));
  if (settings.contains("load_error")) {
    throw std::runtime_error(settings["load_error"].get<std::string>());
  }
  // A "transcribes" setting in the file overrides the constructor argument.
  transcribes_ = settings.value("transcribes", transcribes);
  upload_memory_limit_ =
      settings.value("upload_memory_bytes", asr_service::ServedModel::UploadMemoryLimit());
}

std::int64_t FakeModel::UploadMemoryLimit() const { return upload_memory_limit_; }

asr_service::TranscriptionJob FakeModel::Prepare(std::vector<float> samples,
                                                 const qwen3_asr::Form& form) const {
  using asr_service::IntegerField;
  using asr_service::TextField;
  const int sleep_ms = IntegerField(form, "sleep_ms").value_or(default_sleep_ms_);
  // These parsed values are discarded; the calls only let a malformed "number" or "range" field
  // throw during Prepare, before any job exists.
  asr_service::NumberField(form, "number");
  if (const auto range = TextField(form, "range")) std::stoi(*range);
  const std::string outcome = TextField(form, "outcome").value_or("text");
  if (outcome == "prepare_logic_error") throw std::logic_error("fake logic error");
  TranscriptionResult result;
  result.text = TextField(form, "text")
                    .value_or("fake transcript of " + std::to_string(samples.size()) + " samples");
  result.language = TextField(form, "language");
  result.generated_token_count = IntegerField(form, "tokens").value_or(0);
  // A missing field compares unequal to "length", so the result keeps its default finish reason.
  if (TextField(form, "finish") == "length")
    result.finish_reason = qwen3_asr::FinishReason::kLength;
  if (qwen3_asr::FormFlag(TextField(form, "segments"))) {
    result.segments.push_back({0.0, 0.5, "speaker_0", "fake", {}, {}, {}});
    result.segments.push_back({0.5, 1.25, "speaker_1", "words", "en", "NEUTRAL", "Speech"});
  }
  auto* cancelled = &cancelled_;
  // The outcome is applied after the sleep: "fail" throws runtime_error, "fail_other" throws an
  // int that is no std::exception, and "cancel" throws TranscriptionCancelled without raising the
  // counter.
  return [sleep_ms, outcome, result, cancelled](const std::atomic<bool>& cancel) {
    Sleep(sleep_ms, cancel, *cancelled);
    if (outcome == "fail") throw std::runtime_error("fake failure");
    if (outcome == "fail_other") throw 7;
    if (outcome == "cancel") throw TranscriptionCancelled();
    return result;
  };
}

void FakeModel::AddHandlers(mg_context* context, qwen3_asr::TranscriptionWorker& worker) {
  // A model that does not transcribe registers no realtime handler, and realtime_factory_ stays
  // empty.
  if (!transcribes_) return;
  realtime_factory_ = [&worker, this](qwen3_asr::SendFunction send) {
    return std::make_shared<EchoSession>(std::move(send), worker, cancelled_);
  };
  asr_service::AddRealtimeHandler(context, realtime_factory_);
}

std::map<std::string, std::int32_t> FakeModel::RequestStates(
    const qwen3_asr::TranscriptionWorker& worker) const {
  auto states = ServedModel::RequestStates(worker);
  // The "cancelled" entry appears only after at least one cancellation.
  if (cancelled_ > 0) states["cancelled"] = cancelled_;
  return states;
}

}  // namespace service_test
