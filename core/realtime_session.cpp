/*
 * Runs the realtime transcription of one websocket. Handle takes client events, appended audio is
 * buffered and cut into segments, and the open segment is decoded again and again in the
 * background for partial events, then once more on this thread when it closes, for its final
 * event. All shared state sits under mutex_. The flags refresh_in_flight_ and finalizing_ keep a
 * partial decode and the closing of segments from running at once, and refresh_ended_ wakes a
 * closing that is waiting on a partial. Partial decodes finish in PartialDone, which starts the
 * next through MaybeStartRefresh. Audio before the open segment is dropped, and first_sample_ maps
 * absolute sample indices into samples_.
 */
#include "core/realtime_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <typeinfo>

#include "core/audio_tokens.h"
#include "core/text.h"

namespace qwen3_asr {
namespace {

// Turns millisecond settings into samples: 250 ms becomes 4000 samples.
constexpr int kSamplesPerMillisecond = 16;
constexpr double kSampleRate = 16000.0;
// Peak magnitude below which a stretch of audio counts as silence and is not decoded.
constexpr float kSilenceThreshold = 0.001f;
// Tokens at the end of the previous decode that a later decode may still revise.
constexpr int kRollbackTokens = 5;

// A code point in any of these ranges counts as written without spaces, so JoinTranscriptParts
// puts no space beside it.
bool WrittenWithoutSpaces(std::uint32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) ||
         (c >= 0x1780 && c <= 0x17FF) || (c >= 0x2E80 && c <= 0x30FF) ||
         (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool JoinsWithoutSpace(std::uint32_t c) { return IsUnicodeSpace(c) || WrittenWithoutSpaces(c); }

// The body of both partial and final events; Send adds event_id and event_index.
nlohmann::ordered_json SegmentEvent(std::int32_t id, const std::string& text, bool is_final) {
  nlohmann::ordered_json event;
  event["type"] = "transcription.segment";
  event["segment_id"] = id;
  event["text"] = text;
  event["is_final"] = is_final;
  return event;
}

// The newline is appended first, so the line and its end go out in a single fwrite call.
void LogLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// Example: an interval of 1000 ms, a first delay of 100 ms and 30 s give 16000, 1600 and 480000
// samples, the defaults of RealtimeSettings. The products cannot overflow, since
// kMaxRealtimeMilliseconds times 16 is still below 2^31.
RealtimeSettings MakeRealtimeSettings(int decode_interval_ms, int first_decode_ms,
                                      double max_segment_seconds) {
  if (decode_interval_ms < 1 || decode_interval_ms > kMaxRealtimeMilliseconds) {
    throw std::invalid_argument("decode interval must be 1 to " +
                                std::to_string(kMaxRealtimeMilliseconds) + " ms, got " +
                                std::to_string(decode_interval_ms));
  }
  if (first_decode_ms < 0 || first_decode_ms > kMaxRealtimeMilliseconds) {
    throw std::invalid_argument("first-decode delay must be 0 to " +
                                std::to_string(kMaxRealtimeMilliseconds) + " ms, got " +
                                std::to_string(first_decode_ms));
  }
  // Computed in double, so a huge seconds value cannot overflow before the check. The cast below
  // truncates: 0.0001 s (1.6 samples) gives 1 sample, while 0.00001 s (0.16) is refused.
  const double samples = max_segment_seconds * kSampleRate;
  // Written so that NaN fails too.
  if (!(samples >= 1.0 && samples <= std::numeric_limits<std::int32_t>::max())) {
    throw std::invalid_argument("maximum segment must span one sample to 134217 s");
  }
  RealtimeSettings settings;
  settings.decode_interval_samples = decode_interval_ms * kSamplesPerMillisecond;
  settings.first_decode_samples = first_decode_ms * kSamplesPerMillisecond;
  settings.max_segment_samples = static_cast<std::int32_t>(samples);
  return settings;
}

// Example: {" hello", "", "world "} gives "hello world". Two parts that meet at a code point
// written without spaces are joined with nothing between them.
std::string JoinTranscriptParts(const std::vector<std::string>& parts) {
  std::string joined;
  std::uint32_t last = 0;  // last code point of `joined`
  for (const std::string& raw : parts) {
    const std::string part = StripUnicodeWhitespace(raw);
    if (part.empty()) continue;
    const std::vector<std::uint32_t> code_points = CodePoints(part);
    // A space goes in only when neither the last code point so far nor the first of the new part
    // is white space or written without spaces.
    if (!joined.empty() && !JoinsWithoutSpace(last) &&
        !(code_points.empty() || JoinsWithoutSpace(code_points.front()))) {
      joined += ' ';
    }
    joined += part;
    if (!code_points.empty()) last = code_points.back();
  }
  return joined;
}

// Settings built directly do not pass through MakeRealtimeSettings, so they are checked here. A
// zero interval passes here, while MakeRealtimeSettings needs at least 1 ms.
RealtimeSession::RealtimeSession(TranscriptionWorker& worker,
                                 const Qwen3ASRTranscriber& transcriber, RealtimeSettings settings,
                                 SendFunction send)
    : RealtimeConnection(std::move(send)),
      worker_(worker),
      transcriber_(transcriber),
      settings_(settings) {
  if (settings.decode_interval_samples < 0 || settings.first_decode_samples < 0 ||
      settings.max_segment_samples < 1) {
    throw std::invalid_argument(
        "realtime settings need non-negative decode timings and a segment of at least 1 sample");
  }
}

bool RealtimeSession::Handle(const nlohmann::json& event) {
  const auto found = event.find("type");
  // A missing "type" becomes JSON null, which matches no event name and ends in the invalid_event
  // error below.
  const nlohmann::json type = found == event.end() ? nlohmann::json() : *found;
  if (type == "session.update") {
    const auto session = ManualTurnSession(event);
    if (!session) return true;
    const auto language = session->find("language");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A language that is absent or not a string clears the choice. StartSegment copies language_
      // into each new segment, so the change reaches the next segment, not the open one.
      if (language != session->end() && language->is_string()) {
        language_ = NormalizeLanguage(language->get_ref<const std::string&>());
      } else {
        language_.reset();
      }
    }
    Send({{"type", "transcription_session.updated"}});
    return true;
  }
  if (type == "input_audio_buffer.append") {
    const auto audio = event.find("audio");
    Append(audio == event.end() ? nlohmann::json() : *audio);
    return true;
  }
  if (type == "input_audio_buffer.commit") {
    // Closes every segment up to the present end; the next append opens a new segment where its
    // audio begins.
    FinalizeThrough(LockedEndSample());
    return true;
  }
  // After the last segments close, the final texts are sorted by segment id, so the completed text
  // follows segment order. Returning false makes the bridge close the socket.
  if (type == "transcription.done") {
    FinalizeThrough(LockedEndSample());
    std::vector<std::pair<std::int32_t, std::string>> finals;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finals = final_texts_;
    }
    std::sort(finals.begin(), finals.end());
    std::vector<std::string> texts;
    texts.reserve(finals.size());
    for (auto& [id, text] : finals) texts.push_back(std::move(text));
    nlohmann::ordered_json completed;
    completed["type"] = "transcription.completed";
    completed["text"] = JoinTranscriptParts(texts);
    Send(std::move(completed));
    return false;
  }
  SendError("invalid_request_error", "invalid_event", "Unknown event type.");
  return true;
}

void RealtimeSession::Append(const nlohmann::json& audio) {
  // Oversized base64 is refused before any decoding, with the same error that AppendedSamples
  // gives for bad audio.
  if (audio.is_string() && audio.get_ref<const std::string&>().size() > kMaxAppendAudioBytes) {
    SendError("invalid_request_error", "invalid_audio", "Audio must be base64 PCM16.");
    return;
  }
  const auto samples = AppendedSamples(audio);
  if (!samples) return;

  std::optional<std::int64_t> cut;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t old_end = EndSample();
    samples_.insert(samples_.end(), samples->begin(), samples->end());
    // The first append, and the first after a commit, opens a segment at the sample where this
    // audio begins.
    if (!segment_) StartSegment(old_end);
    // Example with max_segment_samples 480000: a segment that starts at 0 and now ends at 1000000
    // gives count 2 and a cut at 960000. Two full segments close, and the remaining 40000 samples
    // start a segment at 960000.
    const std::int64_t count = (EndSample() - segment_->start) / settings_.max_segment_samples;
    if (count >= 1) cut = segment_->start + count * settings_.max_segment_samples;
  }
  // A burst several segments long is closed in consecutive segments of the maximum length;
  // what lies beyond the last cut starts the next segment.
  if (cut) {
    FinalizeThrough(*cut);
    std::lock_guard<std::mutex> lock(mutex_);
    // Skipped when a segment is still open, as when cancellation stopped the closing early.
    if (!segment_) StartSegment(*cut);
  }
  // Runs after any closing, since finalizing_ blocks partial decodes until FinalizeOne has cleared
  // it.
  MaybeStartRefresh();
}

void RealtimeSession::FinalizeThrough(std::int64_t end) {
  try {
    while (FinalizeOne(end)) {
    }
  } catch (...) {
    // Partial decodes resume even when closing a segment failed.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finalizing_ = false;
    }
    throw;
  }
}

bool RealtimeSession::FinalizeOne(std::int64_t end) {
  Segment segment;
  std::int64_t segment_end = 0;
  std::vector<float> samples;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once the peer is gone (or the server stops) no segment is decoded any more.
    if (!segment_ || segment_->start >= end || cancel_->load()) {
      finalizing_ = false;
      return false;
    }
    // Set before waiting, so no new partial decode starts while segments are closed.
    finalizing_ = true;
    // Waits for an outstanding partial decode, which PartialDone ends by clearing
    // refresh_in_flight_ and notifying. The wait releases the lock, so the segment is checked
    // again below.
    refresh_ended_.wait(lock, [this] { return !refresh_in_flight_; });
    if (!segment_ || segment_->start >= end) {
      finalizing_ = false;
      return false;
    }
    segment = std::move(*segment_);
    segment_.reset();
    // A closed segment spans at most max_segment_samples. When end lies further, the rest starts a
    // new segment further below.
    segment_end = std::min<std::int64_t>(segment.start + settings_.max_segment_samples, end);
    samples = SegmentSamples(segment, segment_end);
  }

  std::optional<std::string> final_text;
  // A silent segment is not decoded. It still gets an empty final text, an event and an entry,
  // which JoinTranscriptParts skips.
  if (PeakIsSilent(samples.data(), samples.size(), kSilenceThreshold)) {
    final_text.emplace();
  } else {
    try {
      TranscriptionOptions options;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        options = DecodeOptions(segment);
      }
      // Waits on this thread for the worker's result; cancel_ lets Close end the decode.
      const TranscriptionResult result =
          worker_.Transcribe(Decode(std::move(samples), std::move(options)), cancel_);
      ApplyResult(segment, result);
      final_text = result.text;
    } catch (...) {
      // The segment is dropped with its audio; it has no final event and no completed text.
      ReportDecodeFailure(std::current_exception());
    }
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (final_text) final_texts_.emplace_back(segment.id, *final_text);
    // Drops the closed segment's samples. With first_sample_ moved to segment_end, samples_[0] is
    // again the first sample after it. The clamp keeps the count within the buffer.
    const auto dropped = static_cast<std::size_t>(std::clamp<std::int64_t>(
        segment_end - first_sample_, 0, static_cast<std::int64_t>(samples_.size())));
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(dropped));
    first_sample_ = segment_end;
    if (segment_end < end) StartSegment(segment_end);
  }
  // Sent outside the lock, after the state is updated.
  if (final_text) Send(SegmentEvent(segment.id, *final_text, /*is_final=*/true));
  return true;
}

void RealtimeSession::StartSegment(std::int64_t start) {
  Segment segment;
  segment.id = next_segment_id_++;
  segment.start = start;
  // Example: with first_decode_samples 1600, a segment that starts at 960000 has its first partial
  // due once the buffered end reaches 961600.
  segment.next_decode = start + settings_.first_decode_samples;
  segment.language = language_;
  segment_ = std::move(segment);
}

void RealtimeSession::MaybeStartRefresh() {
  // Taken before the lock; the completion holds only this weak reference, so a queued job does not
  // keep the session alive.
  const std::weak_ptr<RealtimeConnection> self = weak_from_this();
  std::vector<float> samples;
  TranscriptionOptions options;
  std::int32_t segment_id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only one partial at a time, none while segments are closing, and none after cancellation.
    if (refresh_in_flight_ || finalizing_ || !segment_ || cancel_->load()) return;
    const std::int64_t end = EndSample();
    if (end < segment_->next_decode) return;
    const auto from = static_cast<std::size_t>(std::clamp<std::int64_t>(
        segment_->start - first_sample_, 0, static_cast<std::int64_t>(samples_.size())));
    // A silent stretch is tried again at the next append: next_decode stays where it is.
    if (PeakIsSilent(samples_.data() + from, samples_.size() - from, kSilenceThreshold)) return;
    // Without shared ownership no completion could ever clear refresh_in_flight_.
    if (self.expired()) throw std::logic_error("a realtime session must be owned by a shared_ptr");
    samples = SegmentSamples(*segment_, end);
    // Due one interval past this end, not past the old due point: with an interval of 16000 and an
    // end of 970000, the next partial is due at 986000.
    segment_->next_decode = end + settings_.decode_interval_samples;
    options = DecodeOptions(*segment_);
    segment_id = segment_->id;
    refresh_in_flight_ = true;
  }

  try {
    worker_.Submit(
        Decode(std::move(samples), std::move(options)), cancel_,
        [self, segment_id](std::optional<TranscriptionResult> result, std::exception_ptr error) {
          const auto connection = self.lock();
          if (connection == nullptr) return;
          static_cast<RealtimeSession&>(*connection)
              .PartialDone(segment_id, std::move(result), error);
        });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refresh_in_flight_ = false;
    }
    refresh_ended_.notify_all();
    throw;
  }
}

void RealtimeSession::PartialDone(std::int32_t segment_id,
                                  std::optional<TranscriptionResult> result,
                                  std::exception_ptr error) {
  // Runs on the worker thread, which must never see an exception from a completion callback.
  try {
    std::optional<std::string> text;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Cleared first, so that a waiting FinalizeOne can go on whatever the result.
      refresh_in_flight_ = false;
      // A result for a segment that has been closed meanwhile changes nothing.
      if (result && segment_ && segment_->id == segment_id) {
        ApplyResult(*segment_, *result);
        // A result with the same text as the last partial sends no new event.
        if (result->text != segment_->last_partial) {
          segment_->last_partial = result->text;
          text = result->text;
        }
      }
    }
    refresh_ended_.notify_all();
    // Errors go to ReportDecodeFailure, which stays silent for a cancellation.
    if (error) {
      ReportDecodeFailure(error);
    } else if (text) {
      Send(SegmentEvent(segment_id, *text, /*is_final=*/false));
    }
    // Chains the next partial. When it is not yet due, the next append starts it.
    MaybeStartRefresh();
  } catch (const std::exception& e) {
    LogLine(std::string("realtime session failed: ") + typeid(e).name());
  } catch (...) {
    LogLine("realtime session failed");
  }
}

TranscriptionOptions RealtimeSession::DecodeOptions(Segment& segment) {
  TranscriptionOptions options;
  options.language = segment.language;
  // From the third decode on, the previous text less its last tokens is forced as the start of
  // the answer, so only the rest is generated.
  if (segment.decode_count >= 2 && !segment.text.empty() && segment.language) {
    auto [ids, text] = transcriber_.RetainedPrefix(segment.text, kRollbackTokens);
    options.prefix_ids = std::move(ids);
    options.text_prefix = std::move(text);
  }
  // Counts options built, not decodes that succeed, so a failed decode still moves a segment
  // toward prefix forcing.
  ++segment.decode_count;
  return options;
}

TranscriptionWorker::Work RealtimeSession::Decode(std::vector<float> samples,
                                                  TranscriptionOptions options) const {
  // The job holds the transcriber, its samples and options, never the session.
  const Qwen3ASRTranscriber* transcriber = &transcriber_;
  return [transcriber, samples = std::move(samples),
          options = std::move(options)](const std::atomic<bool>& cancel) {
    return transcriber->Transcribe(samples, options, cancel);
  };
}

void RealtimeSession::ApplyResult(Segment& segment, const TranscriptionResult& result) {
  // An empty or missing detected language keeps the segment's earlier one, while the text is
  // always replaced.
  if (result.language && !result.language->empty()) segment.language = result.language;
  segment.text = result.text;
}

// Absolute indices become positions through first_sample_. They are clamped, so a start before the
// kept audio or an end past it stays in range, and the end is never before the start.
std::vector<float> RealtimeSession::SegmentSamples(const Segment& segment, std::int64_t end) const {
  const std::int64_t size = static_cast<std::int64_t>(samples_.size());
  const std::int64_t from = std::clamp<std::int64_t>(segment.start - first_sample_, 0, size);
  const std::int64_t to = std::clamp<std::int64_t>(end - first_sample_, from, size);
  return std::vector<float>(samples_.begin() + from, samples_.begin() + to);
}

std::int64_t RealtimeSession::LockedEndSample() {
  std::lock_guard<std::mutex> lock(mutex_);
  return EndSample();
}

// Absolute index one past the last buffered sample.
std::int64_t RealtimeSession::EndSample() const {
  return first_sample_ + static_cast<std::int64_t>(samples_.size());
}

}  // namespace qwen3_asr
