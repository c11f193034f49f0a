// The HTTP route and the websocket of the voice-activity service.
#include <civetweb.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "core/multipart.h"
#include "models/silero_vad/service.h"
#include "service/full_stack.h"
#include "service/hang_up.h"
#include "service/http.h"
#include "service/limits.h"
#include "service/websocket_outbox.h"
#include "service/websocket_reader.h"
#include "service/websocket_stream.h"

namespace silero_vad {

namespace {

// A message carries at most 30 s of float32 samples at 16 kHz.
constexpr std::size_t kMaxMessageBytes = 30 * kSampleRate * sizeof(float);

static_assert(std::endian::native == std::endian::little,
              "websocket samples are read as little-endian floats in place");

// Uploads being read or computed at once, and open streams: the frame's budgets for
// transcription uploads and realtime sessions, so long-lived connections never take every
// request thread.
asr_service::SlotLimit& UploadSlots() {
  static asr_service::SlotLimit slots(asr_service::kMaxTranscriptionRequests);
  return slots;
}

asr_service::SlotLimit& StreamSlots() {
  static asr_service::SlotLimit slots(asr_service::kMaxRealtimeSessions);
  return slots;
}

void LogLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string TypeName(const std::exception& error) { return typeid(error).name(); }

int OptionalInt(const std::optional<std::string>& text, int fallback, const std::string& name) {
  if (!text || text->empty()) return fallback;
  std::size_t used = 0;
  const int value = std::stoi(*text, &used, 10);
  if (used != text->size() || value < 0) {
    throw std::invalid_argument(name + " must be a non-negative integer");
  }
  return value;
}

float Threshold(const std::string& text) {
  std::size_t used = 0;
  const float value = std::stof(text, &used);
  if (used != text.size() || !(value >= 0.0f && value <= 1.0f)) {
    throw std::invalid_argument("threshold must be a number in [0, 1]");
  }
  return value;
}

// Decodes the upload, its samples counted in `memory`, and reads the options;
// std::invalid_argument and std::out_of_range are the client's to fix.
std::vector<float> ReadUpload(const qwen3_asr::Form& form, TimestampOptions& options,
                              asr_service::LimitHold& memory) {
  auto samples = omni_server::DecodeUpload(form.at("file").value, memory);
  for (float sample : samples) {
    if (!std::isfinite(sample)) throw std::invalid_argument("Audio must be finite.");
  }
  if (const auto text = omni_server::Field(form, "threshold"); text && !text->empty()) {
    options.threshold = Threshold(*text);
  }
  options.min_speech_duration_ms =
      OptionalInt(omni_server::Field(form, "min_speech_duration_ms"),
                  options.min_speech_duration_ms, "min_speech_duration_ms");
  options.min_silence_duration_ms =
      OptionalInt(omni_server::Field(form, "min_silence_duration_ms"),
                  options.min_silence_duration_ms, "min_silence_duration_ms");
  options.speech_pad_ms = OptionalInt(omni_server::Field(form, "speech_pad_ms"),
                                      options.speech_pad_ms, "speech_pad_ms");
  return samples;
}

int AnswerTimestamps(mg_connection* connection, VADService& service) {
  if (!omni_server::IsPost(connection)) {
    return omni_server::WriteJson(connection, 405, {{"detail", "Method Not Allowed"}});
  }
  asr_service::LimitHold slot(UploadSlots());
  if (!slot.Grow(1)) return omni_server::ServerBusy(connection);
  // The body and the decoded samples are counted in the upload memory until the answer.
  asr_service::LimitHold memory(asr_service::UploadMemory());
  int refused = 0;
  std::optional<std::string> body = omni_server::ReadUploadBody(connection, memory, refused);
  if (!body) return refused;
  const char* content_type = mg_get_header(connection, "Content-Type");
  // Views into the body: nothing of it is copied.
  std::optional<qwen3_asr::Form> form =
      qwen3_asr::ParseMultipartForm(content_type ? content_type : "", *body);
  if (!form || !form->contains("file") || !form->at("file").filename) {
    return omni_server::BadRequest(connection, "file is required");
  }

  TimestampOptions options = service.default_timestamp_options();
  std::vector<float> samples;
  try {
    samples = ReadUpload(*form, options, memory);
  } catch (const omni_server::UploadMemoryFull&) {
    return omni_server::ServerBusy(connection);
  } catch (const std::invalid_argument& error) {
    return omni_server::BadRequest(connection, error.what());
  } catch (const std::out_of_range&) {
    return omni_server::BadRequest(connection, "an option is out of range");
  }
  // The upload's bytes are no longer needed while the model runs.
  form.reset();
  omni_server::ReleaseBody(*body, memory);

  // A client that hangs up while its blocks wait or run stops them, and gets no answer.
  const asr_service::HangUpWatch client(connection);
  bool abandoned = false;
  try {
    const auto timestamps = service.SpeechTimestamps(
        samples, options, [&] { return abandoned = client.ClientGone(); });
    nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
    for (const auto& range : timestamps) {
      nlohmann::ordered_json entry;
      entry["start"] = range.start;
      entry["end"] = range.end;
      ranges.push_back(std::move(entry));
    }
    nlohmann::ordered_json body;
    body["sample_rate"] = kSampleRate;
    body["timestamps"] = std::move(ranges);
    return omni_server::WriteJson(connection, 200, body);
  } catch (const std::exception& error) {
    if (abandoned) return asr_service::LeaveUnanswered(connection);
    LogLine("speech timestamps failed: " + TypeName(error));
  } catch (...) {
    LogLine("speech timestamps failed");
  }
  return omni_server::WriteJson(connection, 500, {{"detail", "Voice activity detection failed."}});
}

// Nothing escapes into CivetWeb: a failure while answering a failure is dropped.
int AnswerGuarded(mg_connection* connection, void* data) noexcept {
  try {
    return AnswerTimestamps(connection, *static_cast<VADService*>(data));
  } catch (...) {
  }
  try {
    return omni_server::WriteJson(connection, 500,
                                  {{"detail", "Voice activity detection failed."}});
  } catch (...) {
  }
  return 500;
}

// The callbacks do their work on a full-size stack (CivetWeb's request threads have small ones).
int HandleSpeechTimestamps(mg_connection* connection, void* data) {
  return asr_service::RunOnFullStack([&] { return AnswerGuarded(connection, data); });
}

constexpr const char* kNotAudioMessage = "Audio must be binary messages of at most 30 s.";

// One "/v1/vad/stream" websocket, counted as an open stream from Open to Close. Replies go
// through the outbox: one write per frame, and a peer that stops reading holds up only its own
// writer until the outbox gives up on it.
class VadStream : public asr_service::WebsocketProtocol {
 public:
  explicit VadStream(VADService& service) : service_(service) {}

  void Open(asr_service::WebsocketOutbox& outbox, int) override {
    outbox_ = &outbox;
    service_.StreamOpened();
    opened_ = true;
  }

  // At a frame's head: text, and audio that would make the message longer than 30 s, are refused
  // with their error before any of their bytes are read.
  int Admit(int opcode, std::uint64_t message_bytes) override {
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT) {
      return asr_service::SendStreamError(*outbox_, kNotAudioMessage,
                                          asr_service::kCloseUnsupportedData);
    }
    if (message_bytes > kMaxMessageBytes) {
      return asr_service::SendStreamError(*outbox_, kNotAudioMessage, asr_service::kCloseTooBig);
    }
    return asr_service::kKeepOpen;
  }

  int Receive(std::string message) override {
    if (message.size() % sizeof(float) != 0) {
      return asr_service::SendStreamError(*outbox_, "Audio must be float32 little-endian samples.",
                                          asr_service::kCloseInvalidData);
    }
    const std::size_t count = message.size() / sizeof(float);
    const std::size_t old_size = pending_.size();
    pending_.resize(old_size + count);
    std::memcpy(pending_.data() + old_size, message.data(), message.size());
    for (std::size_t i = old_size; i < pending_.size(); ++i) {
      if (!std::isfinite(pending_[i])) {
        return asr_service::SendStreamError(*outbox_, "Audio must be finite.",
                                            asr_service::kCloseInvalidData);
      }
    }
    const auto probabilities = service_.FeedSamples(pending_, state_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(
                                                            probabilities.size() * kChunkSamples));
    nlohmann::ordered_json reply;
    reply["probability"] = probabilities.empty()
                               ? nlohmann::ordered_json(nullptr)
                               : nlohmann::ordered_json(static_cast<double>(probabilities.back()));
    // A peer that takes no more ends the stream through the outbox.
    outbox_->Push(MG_WEBSOCKET_OPCODE_TEXT, reply.dump());
    return asr_service::kKeepOpen;
  }

  void Close() override {
    if (std::exchange(opened_, false)) service_.StreamClosed();
  }

 private:
  VADService& service_;
  asr_service::WebsocketOutbox* outbox_ = nullptr;
  bool opened_ = false;
  StreamState state_;
  std::vector<float> pending_;  // fewer than 512 samples between messages
};

}  // namespace

void VADService::Register(mg_context* context, qwen3_asr::TranscriptionWorker& worker) {
  worker_ = &worker;
  mg_set_request_handler(context, "/v1/vad/speech_timestamps$", HandleSpeechTimestamps, this);
  asr_service::WebsocketRoute stream;
  stream.slots = &StreamSlots();
  stream.busy_detail = "too many voice activity streams";
  stream.failure_line = "voice activity stream failed";
  stream.make = [this](const mg_connection*) { return std::make_unique<VadStream>(*this); };
  asr_service::AddWebsocketRoute(context, "/v1/vad/stream", std::move(stream));
}

}  // namespace silero_vad
