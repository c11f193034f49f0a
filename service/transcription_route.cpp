/*
 * Serves POST requests on the transcription route: it takes a slot among the concurrent
 * transcription requests, reads the multipart upload within the upload memory budget, and decodes
 * the "file" field into a prepared job. It then submits the job to the worker, whose callback
 * fulfils a shared promise. The answer is either one JSON body or a server-sent event stream.
 * While waiting, the answering function keeps checking whether the client has hung up. Once the
 * event-stream head is out, head_written makes every later failure an error event followed by
 * [DONE] rather than a 500.
 */
#include "service/routes.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include "core/multipart.h"
#include "core/wav.h"
#include "core/worker.h"
#include "service/form_fields.h"
#include "service/full_stack.h"
#include "service/hang_up.h"
#include "service/http.h"
#include "service/limits.h"

namespace asr_service {
namespace {

// Streams also use this interval to check for a hang-up, since each keep-alive write doubles as
// that check.
constexpr auto kKeepAliveInterval = std::chrono::milliseconds(250);
// How often a plain request looks for its client's hang-up while its job is queued or runs.
constexpr auto kHangUpCheckInterval = std::chrono::milliseconds(100);

// Built once, on first use, and shared by every failing stream; it never carries the exception's
// details, which go only to standard error.
const nlohmann::ordered_json& FailureEvent() {
  static const nlohmann::ordered_json event = [] {
    nlohmann::ordered_json error;
    error["type"] = "server_error";
    error["code"] = "transcription_failed";
    error["message"] = "Transcription failed.";
    nlohmann::ordered_json failure;
    failure["type"] = "error";
    failure["error"] = std::move(error);
    return failure;
  }();
  return event;
}

// For example, the payload [DONE] goes out as "data: [DONE]\n\n"; what mg_write returns is not
// looked at.
void WriteSse(mg_connection* connection, const std::string& payload) {
  const std::string frame = "data: " + payload + "\n\n";
  mg_write(connection, frame.data(), frame.size());
}

void LogFailure(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// One process-wide limit, created on the first call and shared by every request on this route.
SlotLimit& TranscriptionSlots() {
  static SlotLimit slots(kMaxTranscriptionRequests);
  return slots;
}

int AnswerPlain(mg_connection* connection, std::future<qwen3_asr::TranscriptionResult>& future,
                std::atomic<bool>& cancel, const HangUpWatch& client) {
  // A true result means the client is gone, and nothing is written back.
  if (qwen3_asr::AwaitJob(
          future, cancel, [&] { return client.ClientGone(); }, kHangUpCheckInterval)) {
    return LeaveUnanswered(connection);
  }
  try {
    // Rethrows whatever the worker's callback stored, including a cancellation.
    const auto result = future.get();
    nlohmann::ordered_json body;
    body["text"] = result.text;
    // The "segments" key appears only when the result has segments.
    if (!result.segments.empty())
      body["segments"] = qwen3_asr::SpeakerSegmentsJson(result.segments);
    return omni_server::WriteJson(connection, 200, body);
  } catch (...) {
    // The job's failure, its cancellation, or an answer that cannot be serialised.
    return ServerError(connection, "Transcription failed.");
  }
}

int AnswerStream(mg_connection* connection, std::future<qwen3_asr::TranscriptionResult>& future,
                 std::atomic<bool>& cancel, const HangUpWatch& client, bool metadata,
                 bool& head_written) {
  // The head carries no Content-Length, so the event stream ends only when the connection closes.
  omni_server::CloseAfterAnswer(connection);
  static constexpr char kHead[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Connection: close\r\n\r\n";
  mg_write(connection, kHead, sizeof(kHead) - 1);
  // From here on, any failure has to be reported inside the stream, because a status line can no
  // longer be sent.
  head_written = true;
  // A comment every 250 ms keeps the client waiting; a write that fails or a hang-up means the
  // client is gone, so the job is cancelled and nothing more is written.
  if (qwen3_asr::AwaitJob(
          future, cancel,
          [&] { return mg_write(connection, ":\n\n", 3) <= 0 || client.ClientGone(); },
          kKeepAliveInterval)) {
    return LeaveUnanswered(connection);
  }
  try {
    const auto result = future.get();
    nlohmann::ordered_json event;
    event["type"] = "transcript.text.done";
    event["text"] = result.text;
    if (!result.segments.empty()) {
      event["segments"] = qwen3_asr::SpeakerSegmentsJson(result.segments);
    }
    if (metadata) {
      nlohmann::ordered_json details;
      details["generated_token_count"] = result.generated_token_count;
      details["language"] = result.language ? nlohmann::ordered_json(*result.language)
                                            : nlohmann::ordered_json(nullptr);
      details["finish_reason"] = qwen3_asr::FinishReasonName(result.finish_reason);
      event["generation_metadata"] = std::move(details);
    }
    WriteSse(connection, event.dump());
  } catch (const qwen3_asr::TranscriptionCancelled&) {
    // A job cancelled after the wait ends with neither an event nor [DONE].
    return 200;
  } catch (const std::exception& e) {
    // Only the exception's type name is logged, never its message.
    LogFailure(std::string("transcription failed: ") + typeid(e).name());
    WriteSse(connection, FailureEvent().dump());
  } catch (...) {
    LogFailure("transcription failed");
    WriteSse(connection, FailureEvent().dump());
  }
  WriteSse(connection, "[DONE]");
  return 200;
}

// Steps run in order: method, slot, body, form, prepared job, flags, release of the body, hang-up
// check, submission.
int Transcribe(mg_connection* connection, const HandlerContext& context, bool& head_written) {
  if (!omni_server::IsPost(connection)) {
    return omni_server::WriteJson(connection, 405, {{"detail", "Method Not Allowed"}});
  }
  // The slot is held until this function returns, so it also covers the wait for the answer.
  LimitHold slot(TranscriptionSlots());
  if (!slot.Grow(1)) return omni_server::ServerBusy(connection);

  const char* header = mg_get_header(connection, "Content-Type");
  const std::string content_type = header != nullptr ? header : "";
  // The body and the decoded samples are counted in the upload memory.
  LimitHold memory(UploadMemory());
  int refused = 0;
  std::optional<std::string> body = omni_server::ReadUploadBody(connection, memory, refused);
  // ReadUploadBody has already answered, and `refused` holds that answer's status.
  if (!body) return refused;
  // Views into the body: nothing of it is copied.
  std::optional<qwen3_asr::Form> form = qwen3_asr::ParseMultipartForm(content_type, *body);
  if (!form) return omni_server::BadRequest(connection, "file is required");
  const auto file = form->find("file");
  // A "file" field without a filename is treated as missing.
  if (file == form->end() || !file->second.filename) {
    return omni_server::BadRequest(connection, "file is required");
  }

  TranscriptionJob job;
  try {
    // DecodeUpload charges the decoded samples to `memory`, and running past that budget yields a
    // busy answer rather than a bad request.
    job = context.model->Prepare(omni_server::DecodeUpload(file->second.value, memory), *form);
  } catch (const omni_server::UploadMemoryFull&) {
    return omni_server::ServerBusy(connection);
  } catch (const std::invalid_argument& e) {
    return omni_server::BadRequest(connection, e.what());
  } catch (const std::out_of_range&) {
    return omni_server::BadRequest(connection, "a numeric field is out of range");
  }
  const bool stream = qwen3_asr::FormFlag(omni_server::Field(*form, "stream"));
  const bool metadata =
      qwen3_asr::FormFlag(omni_server::Field(*form, "include_generation_metadata"));
  if (metadata && !stream) {
    return omni_server::BadRequest(connection, "include_generation_metadata requires stream=true");
  }
  // The form holds views into the body, so it is dropped before the body's memory is handed back.
  form.reset();
  omni_server::ReleaseBody(*body, memory);

  // Watched from before the job is queued: a client already gone costs no job at all.
  const HangUpWatch client(connection);
  if (client.ClientGone()) return LeaveUnanswered(connection);
  // The flag and the promise are shared because the callback may run after this function has
  // returned.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto promise = std::make_shared<std::promise<qwen3_asr::TranscriptionResult>>();
  auto future = promise->get_future();
  // The callback keeps the samples' share of the upload memory. The worker has let the job, and
  // with it the samples, go by the time it calls back; the share goes back before the answer.
  context.worker->Submit(
      std::move(job), cancel,
      [promise, share = std::make_shared<LimitHold>(std::move(memory))](
          std::optional<qwen3_asr::TranscriptionResult> result, std::exception_ptr error) {
        // Hands back the whole remaining share, so the upload memory is free before the promise is
        // fulfilled.
        share->Shrink(share->held());
        try {
          if (error) {
            promise->set_exception(error);
          } else if (result) {
            promise->set_value(std::move(*result));
          } else {
            promise->set_exception(
                std::make_exception_ptr(std::runtime_error("transcription gave no result")));
          }
        } catch (...) {
          // The promise is fulfilled once; nothing else can fail here.
        }
      });
  if (!stream) return AnswerPlain(connection, future, *cancel, client);
  return AnswerStream(connection, future, *cancel, client, metadata, head_written);
}

int HandleTranscriptions(mg_connection* connection, void* data) {
  return RunOnFullStack([&] {
    bool head_written = false;
    return Guarded(
        [&] { return Transcribe(connection, *static_cast<HandlerContext*>(data), head_written); },
        [&] {
          // A failure before the event-stream head gets a plain 500; after it, the open stream
          // gets an error event and [DONE].
          if (!head_written) return ServerError(connection, "Transcription failed.");
          WriteSse(connection, FailureEvent().dump());
          WriteSse(connection, "[DONE]");
          return 200;
        });
  });
}

}  // namespace

void AddTranscriptionRoute(mg_context* context, HandlerContext* handler_context) {
  // The trailing $ in the pattern keeps longer paths out of this handler.
  mg_set_request_handler(context, "/v1/audio/transcriptions$", HandleTranscriptions,
                         handler_context);
}

}  // namespace asr_service
