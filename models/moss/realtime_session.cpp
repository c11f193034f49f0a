/*
 * Drives one realtime connection. Appended audio accumulates in pending_, and windows cut from it
 * are decoded on the shared worker, one at a time. Final windows are removed from the buffer, and
 * their text and speaker segments are kept for the completed event. Previews decode the newest
 * audio without removing it and are only sent. mutex_ guards the buffer, the prompt, in_flight_
 * and the kept results; every decode that sets in_flight_ must end with EndDecode, which wakes the
 * waiters on decode_ended_.
 */
#include "models/moss/realtime_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/qwen3_asr_transcriber.h"
#include "core/text.h"

namespace moss {

namespace {

constexpr int kFinalSamples = 64000;            // 4 s
constexpr int kPreviewSamples = 40000;          // at most 2.5 s
constexpr int kMinPreviewPending = 20000;       // 1.25 s
constexpr std::int64_t kPreviewGapNs = 999999999;  // previews start more than 1 s apart
constexpr int kFlushWholeBelow = 128000;        // 8 s
constexpr int kMinFinalTokens = 96;
constexpr int kMinPreviewTokens = 48;
constexpr int kMaxTokens = 1024;

}  // namespace

// Finals get 32 tokens per second and previews 16, with a floor of 96 or 48 and a cap of 1024. A 4
// s final gets 128. A 1.25 s preview wants 20 and gets 48. A 40 s final would want 1280 and gets
// 1024.
std::int32_t RealtimeTokenBudget(bool final, std::size_t samples) {
  const double seconds = static_cast<double>(samples) / 16000.0;
  const int per_second = final ? 32 : 16;
  const int floor = final ? kMinFinalTokens : kMinPreviewTokens;
  const double wanted = std::max(std::ceil(per_second * seconds), static_cast<double>(floor));
  return static_cast<std::int32_t>(std::min(wanted, double{kMaxTokens}));
}

std::int64_t MossRealtimeSession::SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

MossRealtimeSession::MossRealtimeSession(qwen3_asr::TranscriptionWorker& worker,
                                         const MossTranscriber& transcriber,
                                         qwen3_asr::SendFunction send, Clock clock)
    : RealtimeConnection(std::move(send)),
      worker_(worker),
      transcriber_(transcriber),
      clock_(std::move(clock)) {}

bool MossRealtimeSession::Handle(const nlohmann::json& event) {
  const nlohmann::json type = event.value("type", nlohmann::json());
  if (type == "session.update") {
    const auto session = ManualTurnSession(event);
    if (!session) return true;
    std::optional<std::string> prompt;
    // A prompt that is not a string counts as no prompt, which clears an earlier one once the
    // update is accepted.
    if (session->contains("prompt") && (*session)["prompt"].is_string()) {
      prompt = (*session)["prompt"].get<std::string>();
    }
    try {
      // If either check throws, the error is sent and the previous prompt stays in force.
      ValidatePrompt(prompt);
      // The longest window a session decodes must leave room for an answer after the prompt.
      qwen3_asr::AnswerBudget(transcriber_.PromptPositions(kFlushWholeBelow, prompt), kMaxTokens);
    } catch (const std::invalid_argument& error) {
      SendError("invalid_request_error", "invalid_prompt", error.what());
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      prompt_ = std::move(prompt);
    }
    Send({{"type", "transcription_session.updated"}});
    return true;
  }
  if (type == "input_audio_buffer.append") {
    Append(event.value("audio", nlohmann::json()));
    return true;
  }
  if (type == "input_audio_buffer.commit") {
    Flush();
    return true;
  }
  if (type == "transcription.done") {
    // Flush first decodes every pending sample as finals, so the completed text covers all audio
    // sent, with finals joined by newlines.
    Flush();
    std::string text;
    std::vector<qwen3_asr::SpeakerSegment> segments;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& piece : final_texts_) {
        if (!text.empty()) text += '\n';
        text += piece;
      }
      segments = final_segments_;
    }
    nlohmann::ordered_json completed;
    completed["type"] = "transcription.completed";
    completed["text"] = text;
    completed["segments"] = qwen3_asr::SpeakerSegmentsJson(segments);
    Send(std::move(completed));
    // This is the only event for which Handle returns false.
    return false;
  }
  SendError("invalid_request_error", "invalid_event", "Unknown event type.");
  return true;
}

void MossRealtimeSession::Append(const nlohmann::json& audio) {
  auto samples = AppendedSamples(audio);
  if (!samples) return;
  // Samples enter in slices that fit under the backlog limit. Each slice may start one decode,
  // which is submitted after the lock is released.
  const std::size_t limit = qwen3_asr::kMaxRealtimeBacklogSamples;
  std::size_t taken = 0;
  do {
    std::optional<Decode> decode;
    MossOptions options;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A full backlog shrinks only when a final window is taken, which needs the decode in
      // flight to end. A cancelled session takes no more.
      const bool room = WaitUnlessCancelled(
          lock, decode_ended_, [&] { return pending_.size() < limit || !in_flight_; });
      if (!room) return;
      // The inner min keeps the free-space subtraction from wrapping when the buffer is already at
      // the limit.
      const std::size_t count =
          std::min(limit - std::min(pending_.size(), limit), samples->size() - taken);
      pending_.insert(pending_.end(), samples->begin() + static_cast<std::ptrdiff_t>(taken),
                      samples->begin() + static_cast<std::ptrdiff_t>(taken + count));
      taken += count;
      decode = NextDecode();
      // Options are built under the lock because they copy prompt_.
      if (decode) options = DecodeOptions(*decode);
    }
    if (decode) SubmitAutomatic(*decode, std::move(options));
  } while (taken < samples->size());
}

void MossRealtimeSession::SubmitAutomatic(const Decode& decode, MossOptions options) {
  // The callback holds only a weak pointer, so a queued decode does not keep a closed session
  // alive; its result is then dropped.
  std::weak_ptr<MossRealtimeSession> weak =
      std::static_pointer_cast<MossRealtimeSession>(shared_from_this());
  try {
    worker_.Submit(
        DecodeJob(decode, std::move(options)), cancel_,
        [weak, request = decode](std::optional<qwen3_asr::TranscriptionResult> result,
                                 std::exception_ptr error) {
          const auto session = weak.lock();
          if (!session) return;
          // Nothing thrown here may reach the worker: a send that fails is a failed decode.
          try {
            if (result) {
              session->Publish(request, *result);
            } else {
              session->ReportDecodeFailure(error);
            }
          } catch (...) {
            session->ReportDecodeFailure(std::current_exception());
          }
          // EndDecode runs after publishing on every path, so the next decode starts only after
          // this one's result is handled.
          session->EndDecode();
        });
  } catch (...) {
    // Nothing was queued, so nothing is in flight; the window's audio is lost.
    EndDecode();
    throw;
  }
}

void MossRealtimeSession::EndDecode() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_ = false;
  }
  decode_ended_.notify_all();
}

std::optional<MossRealtimeSession::Decode> MossRealtimeSession::NextDecode() {
  // At most one decode is in flight per session.
  if (in_flight_) return std::nullopt;
  const std::int64_t now = clock_();
  // The count is clamped to 2^30 before the int conversion.
  const int pending = static_cast<int>(std::min<std::size_t>(pending_.size(), 1u << 30));
  Decode decode;
  // Once 4 s are pending, a final window is taken rather than a preview.
  if (pending_.size() >= static_cast<std::size_t>(kFinalSamples)) {
    decode = TakeFinalWindow(kFinalSamples);
  } else {
    // A preview needs at least 1.25 s pending and at least 1 s since the last decode started. For
    // example, 30000 pending samples 0.5 s after the last start produce nothing.
    if (pending < kMinPreviewPending || (started_ && now - last_decode_start_ns_ <= kPreviewGapNs)) {
      return std::nullopt;
    }
    // The preview takes the newest 2.5 s at most. Its offset is absolute: with first_pending_
    // 64000 and 50000 pending, the 40000-sample preview starts at (64000 + 10000) / 16000 = 4.625
    // s.
    const int length = std::min(pending, kPreviewSamples);
    decode.final = 0;
    // next_window_ is not advanced, so a preview shares its index with the final window that
    // follows.
    decode.segment_index = next_window_;
    decode.samples.assign(pending_.end() - length, pending_.end());
    decode.offset_seconds = static_cast<double>(first_pending_ + pending - length) / kSampleRate;
  }
  in_flight_ = true;
  started_ = true;
  last_decode_start_ns_ = now;
  return decode;
}

// first_pending_ counts the samples already removed, which keeps window offsets absolute across
// the session.
MossRealtimeSession::Decode MossRealtimeSession::TakeFinalWindow(int samples) {
  Decode decode;
  decode.final = 1;
  decode.segment_index = next_window_++;
  decode.samples.assign(pending_.begin(), pending_.begin() + samples);
  decode.offset_seconds = static_cast<double>(first_pending_) / kSampleRate;
  pending_.erase(pending_.begin(), pending_.begin() + samples);
  first_pending_ += samples;
  return decode;
}

MossOptions MossRealtimeSession::DecodeOptions(const Decode& decode) const {
  MossOptions options;
  options.prompt = prompt_;
  options.window_offset = decode.offset_seconds;
  options.stop_at_end_of_text = true;
  options.stop_on_token_loop = true;
  options.max_new_tokens = RealtimeTokenBudget(decode.final != 0, decode.samples.size());
  return options;
}

qwen3_asr::TranscriptionWorker::Work MossRealtimeSession::DecodeJob(const Decode& decode,
                                                                    MossOptions options) const {
  return [transcriber = &transcriber_, samples = decode.samples,
          options = std::move(options)](const std::atomic<bool>& cancel) {
    return transcriber->Transcribe(samples, options, cancel);
  };
}

void MossRealtimeSession::Flush() {
  while (true) {
    Decode window;
    MossOptions options;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Once the peer is gone (or the server stops) the rest is not decoded.
      if (!WaitUnlessCancelled(lock, decode_ended_, [this] { return !in_flight_; })) return;
      const std::size_t pending = pending_.size();
      if (pending == 0) return;
      // Below 8 s the remainder is decoded whole; otherwise it goes 4 s at a time. For example, 10
      // s pending flushes as 4 s and then 6 s.
      window = TakeFinalWindow(pending < static_cast<std::size_t>(kFlushWholeBelow)
                                   ? static_cast<int>(pending)
                                   : kFinalSamples);
      options = DecodeOptions(window);
      in_flight_ = true;
    }
    try {
      // The window is decoded synchronously on the worker. A failure is reported, and the loop
      // goes on to the next window.
      Publish(window, worker_.Transcribe(DecodeJob(window, std::move(options)), cancel_));
    } catch (...) {
      ReportDecodeFailure(std::current_exception());
    }
    EndDecode();
  }
}

void MossRealtimeSession::Publish(const Decode& decode,
                                  const qwen3_asr::TranscriptionResult& result) {
  const std::string text = qwen3_asr::StripUnicodeWhitespace(result.text);
  nlohmann::ordered_json event;
  event["type"] = "transcription.segment";
  event["segment_id"] = decode.segment_index;
  event["text"] = text;
  // Previews are only sent. Finals are also kept for transcription.done; an empty text is not
  // kept, but its segments are.
  if (!decode.final) {
    event["is_final"] = false;
    Send(std::move(event));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!text.empty()) final_texts_.push_back(text);
    final_segments_.insert(final_segments_.end(), result.segments.begin(), result.segments.end());
  }
  event["is_final"] = true;
  event["segments"] = qwen3_asr::SpeakerSegmentsJson(result.segments);
  Send(std::move(event));
}

}  // namespace moss
