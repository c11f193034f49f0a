#include "models/nemotron/realtime_session.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace nemotron {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Most samples one decode job takes: ten seconds at 16 kHz.
constexpr std::size_t kMaxDecodeSamples = 160000;

void SendInvalidRequest(qwen3_asr::RealtimeConnection& connection, const char* code,
                        const char* message) {
  connection.SendError("invalid_request_error", code, message);
}

nlohmann::ordered_json SegmentEvent(const std::string& text, bool is_final) {
  nlohmann::ordered_json event;
  event["type"] = "transcription.segment";
  event["segment_id"] = 0;
  event["text"] = text;
  event["is_final"] = is_final;
  return event;
}

}  // namespace

int ChunkFramesForMilliseconds(double chunk_ms, double frame_seconds) {
  // Beyond 2 s the choice is 1120 whatever the value; capping first keeps the differences exact
  // for values so large that subtracting a step changes nothing.
  const double wanted = std::min(chunk_ms, 2000.0);
  double snapped = 80.0;
  for (const double step : {160.0, 320.0, 560.0, 1120.0}) {
    if (std::fabs(wanted - step) < std::fabs(wanted - snapped)) snapped = step;
  }
  const double frames = std::round(snapped / (frame_seconds * 1000.0));
  // Only frames shorter than a nanosecond give more than an int holds; the stream refuses the
  // largest int as too large a step.
  constexpr int kMost = std::numeric_limits<int>::max();
  return frames >= static_cast<double>(kMost) ? kMost : static_cast<int>(frames);
}

NemotronRealtimeSession::NemotronRealtimeSession(qwen3_asr::TranscriptionWorker& worker,
                                                 const NemotronTranscriber& transcriber,
                                                 qwen3_asr::SendFunction send)
    : RealtimeConnection(std::move(send)), worker_(worker), transcriber_(transcriber) {}

bool NemotronRealtimeSession::Handle(const nlohmann::json& event) {
  const nlohmann::json type = event.value("type", nlohmann::json());
  if (type == "session.update") {
    Update(event);
    return true;
  }
  if (type == "input_audio_buffer.append") {
    Append(event.value("audio", nlohmann::json()));
    return true;
  }
  if (type == "input_audio_buffer.commit") {
    Finish();
    return true;
  }
  if (type == "transcription.done") {
    Finish();
    qwen3_asr::TranscriptionResult result;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      result = final_;
    }
    nlohmann::ordered_json completed;
    completed["type"] = "transcription.completed";
    completed["text"] = result.text;
    completed["segments"] = qwen3_asr::SpeakerSegmentsJson(result.segments);
    Send(std::move(completed));
    return false;
  }
  SendInvalidRequest(*this, "invalid_event", "Unknown event type.");
  return true;
}

void NemotronRealtimeSession::Update(const nlohmann::json& event) {
  const auto session = ManualTurnSession(event);
  if (!session) return;
  const nlohmann::json language = session->value("language", nlohmann::json());
  const nlohmann::json chunk = session->value("chunk_ms", nlohmann::json());
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stream_) {
      lock.unlock();
      SendInvalidRequest(*this, "session_started", "Settings apply before the first audio.");
      return;
    }
    // Booleans are no numbers here, whatever JSON libraries make of them.
    if (!chunk.is_null() && (!chunk.is_number() || !(chunk.get<double>() > 0.0))) {
      lock.unlock();
      SendInvalidRequest(*this, "invalid_chunk", "chunk_ms must be a positive number.");
      return;
    }
    // Each update replaces both settings: what it leaves out is cleared.
    settings_.language = language.is_string()
                             ? std::optional<std::string>(language.get<std::string>())
                             : std::nullopt;
    settings_.chunk_frames =
        chunk.is_null() ? std::nullopt
                        : std::optional<int>(ChunkFramesForMilliseconds(
                              chunk.get<double>(), transcriber_.frame_seconds()));
  }
  Send({{"type", "transcription_session.updated"}});
}

void NemotronRealtimeSession::Append(const nlohmann::json& audio) {
  auto samples = AppendedSamples(audio);
  if (!samples) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (committed_) {
    lock.unlock();
    SendInvalidRequest(*this, "session_finished",
                       "The stream was committed; audio after it is not decoded.");
    return;
  }
  if (failed_) return;
  const std::int64_t limit =
      static_cast<std::int64_t>(transcriber_.front_end().sampling_rate) * kSecondsPerDay;
  const auto count = static_cast<std::int64_t>(samples->size());
  if (total_samples_ + count > limit) {
    lock.unlock();
    SendInvalidRequest(*this, "session_too_long", "A session takes at most 24 hours of audio.");
    return;
  }
  total_samples_ += count;
  // Past the backlog the rest of the append waits for decodes to make room, holding up the
  // websocket thread and so the reading of this client's messages.
  const std::size_t backlog = qwen3_asr::kMaxRealtimeBacklogSamples;
  std::size_t taken = 0;
  while (taken < samples->size()) {
    const bool room = WaitUnlessCancelled(lock, decode_ended_,
                                          [&] { return failed_ || Backlog() < backlog; });
    if (!room || failed_) return;
    const std::size_t part = std::min(backlog - Backlog(), samples->size() - taken);
    pending_.insert(pending_.end(), samples->begin() + static_cast<std::ptrdiff_t>(taken),
                    samples->begin() + static_cast<std::ptrdiff_t>(taken + part));
    taken += part;
    if (!in_flight_) SubmitDecode();
  }
}

std::size_t NemotronRealtimeSession::Backlog() const {
  return pending_.size() + in_flight_samples_;
}

void NemotronRealtimeSession::CreateStream() {
  if (!stream_) stream_ = std::make_shared<NemotronStream>(transcriber_, settings_);
}

void NemotronRealtimeSession::SubmitDecode() {
  CreateStream();
  const std::weak_ptr<NemotronRealtimeSession> weak =
      std::static_pointer_cast<NemotronRealtimeSession>(shared_from_this());
  in_flight_ = true;
  try {
    // A client far ahead is decoded in jobs of at most kMaxDecodeSamples, so a job's memory does
    // not follow the backlog.
    const auto take = static_cast<std::ptrdiff_t>(std::min(pending_.size(), kMaxDecodeSamples));
    std::vector<float> samples(pending_.begin(), pending_.begin() + take);
    pending_.erase(pending_.begin(), pending_.begin() + take);
    in_flight_samples_ = samples.size();
    worker_.Submit(
        [stream = stream_, samples = std::move(samples)](const std::atomic<bool>& cancel) {
          stream->Append(samples, cancel);
          qwen3_asr::TranscriptionResult result;
          result.text = stream->Text();
          return result;
        },
        cancel_,
        [weak](std::optional<qwen3_asr::TranscriptionResult> result, std::exception_ptr error) {
          if (const auto session = weak.lock()) session->DecodeEnded(std::move(result), error);
        });
  } catch (...) {
    // Nothing was queued, so nothing is in flight; the session fails, as its audio may be lost.
    in_flight_ = false;
    in_flight_samples_ = 0;
    failed_ = true;
    throw;
  }
}

void NemotronRealtimeSession::DecodeEnded(std::optional<qwen3_asr::TranscriptionResult> result,
                                          std::exception_ptr error) {
  // The decode counts as in flight until its events are sent, so a commit waiting for it never
  // answers before them.
  std::optional<std::string> partial;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error || !result) {
      failed_ = true;
    } else if (!result->text.empty() && result->text != last_partial_) {
      last_partial_ = result->text;
      partial = last_partial_;
    }
  }
  SendOutcome(error, partial);
  std::exception_ptr submit_error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_ = false;
    in_flight_samples_ = 0;
    if (!failed_ && !committed_ && !pending_.empty()) {
      try {
        SubmitDecode();
      } catch (...) {
        // Only memory can run out here; SubmitDecode has failed the session. Until the failure
        // is reported a commit goes on waiting.
        submit_error = std::current_exception();
        in_flight_ = true;
      }
    }
  }
  if (submit_error) {
    SendOutcome(submit_error, std::nullopt);
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_ = false;
  }
  decode_ended_.notify_all();
}

void NemotronRealtimeSession::SendOutcome(std::exception_ptr error,
                                          const std::optional<std::string>& partial) {
  // Runs on the worker thread, where nothing may be thrown: a partial event that cannot be
  // written is reported like a failed decode.
  try {
    if (error) {
      ReportDecodeFailure(error);
    } else if (partial) {
      Send(SegmentEvent(*partial, /*is_final=*/false));
    }
  } catch (...) {
    try {
      ReportDecodeFailure(std::current_exception());
    } catch (...) {
    }
  }
}

void NemotronRealtimeSession::Finish() {
  std::shared_ptr<NemotronStream> stream;
  std::vector<float> samples;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once the peer is gone (or the server stops) nothing is decoded any more.
    if (!WaitUnlessCancelled(lock, decode_ended_, [this] { return !in_flight_; })) return;
    if (committed_ || failed_) {
      committed_ = true;
      return;
    }
    committed_ = true;
    CreateStream();
    stream = stream_;
    samples.assign(pending_.begin(), pending_.end());
    pending_.clear();
  }
  qwen3_asr::TranscriptionResult result;
  try {
    result = worker_.Transcribe(
        [stream, samples = std::move(samples)](const std::atomic<bool>& cancel) {
          stream->Finish(samples, cancel);
          return stream->Result();
        },
        cancel_);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
    }
    ReportDecodeFailure(std::current_exception());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    final_ = result;
  }
  nlohmann::ordered_json event = SegmentEvent(result.text, /*is_final=*/true);
  event["segments"] = qwen3_asr::SpeakerSegmentsJson(result.segments);
  Send(std::move(event));
}

}  // namespace nemotron
