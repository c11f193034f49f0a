#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qwen3_asr {

// Writes one websocket text message; false when the peer is gone or the message cannot be
// accepted, after which the connection sends nothing more.
using SendFunction = std::function<bool(const std::string&)>;

// Most audio a realtime session holds that no decode has yet taken: three minutes at 16 kHz
// (11.5 MB as floats). An append beyond it is taken piece by piece as decodes make room, and
// meanwhile the websocket thread waits, so nothing more is read from a client that sends faster
// than the server decodes.
inline constexpr std::size_t kMaxRealtimeBacklogSamples = 180 * 16000;

// The base of every realtime transcription session on a websocket: numbers and identifies the
// server events, writes them through one send function, forms error events, and owns the cancel
// flag that the session's decode jobs carry. Shared between the websocket thread and the worker.
class RealtimeConnection : public std::enable_shared_from_this<RealtimeConnection> {
 public:
  explicit RealtimeConnection(SendFunction send);
  virtual ~RealtimeConnection() = default;
  RealtimeConnection(const RealtimeConnection&) = delete;
  RealtimeConnection& operator=(const RealtimeConnection&) = delete;

  // Handles one client event (a parsed JSON object); false asks the bridge to close the socket.
  virtual bool Handle(const nlohmann::json& event) = 0;

  // Adds "event_id" and "event_index" and writes the event; dropped once closed. A write that
  // fails closes the connection as Close does. Throws the JSON library's error for text that is
  // not valid UTF-8 (that index is then skipped).
  void Send(nlohmann::ordered_json event);
  // Sends {"type":"error","error":{"type":..,"code":..,"message":..}}.
  void SendError(const std::string& type, const std::string& code, const std::string& message);
  // Cancels the session's jobs and stops all further sending.
  void Close();
  // How the session learns that its client has hung up while it reads nothing from it: each time
  // WaitUnlessCancelled wakes without its condition, `hung_up` is asked, and a true answer closes
  // the session as Close does. Set once, before the first event is handled; without it a departure
  // is noticed only when an event cannot be written.
  void WatchForHangUp(std::function<bool()> hung_up);

  // Samples of a base64 PCM16 "audio" value, or no value after an "invalid_audio" error event.
  std::optional<std::vector<float>> AppendedSamples(const nlohmann::json& audio);
  // The "session" object of a "session.update" that asks only for manual turns, or no value
  // after an "unsupported_session" error event. `event` must be an object.
  std::optional<nlohmann::json> ManualTurnSession(const nlohmann::json& event);
  // Logs a failed decode and sends "transcription_failed"; silent for a cancellation.
  void ReportDecodeFailure(std::exception_ptr error);

 protected:
  // Waits on `changed` (with `lock` held on the session's mutex) until `ready()` holds and gives
  // true; gives false at once when the session is cancelled, which it checks at least every
  // 100 ms, since Close and a failed send set the flag without waking the session's condition.
  // The websocket thread reads nothing meanwhile, so the client's hang-up is watched for here
  // (WatchForHangUp): a client that leaves costs at most the decode already running.
  template <typename Ready>
  bool WaitUnlessCancelled(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                           Ready ready) {
    while (!cancel_->load()) {
      if (ready()) return true;
      changed.wait_for(lock, std::chrono::milliseconds(100));
      if (hung_up_ && hung_up_()) Close();
    }
    return false;
  }

  // Passed to every worker job of the session; set by Close and by a failed send (the peer is
  // gone), and by the worker when the server stops.
  const std::shared_ptr<std::atomic<bool>> cancel_;

 private:
  SendFunction send_;
  std::function<bool()> hung_up_;  // set before the first event; asked on the websocket thread
  std::mutex mutex_;  // guards event_count_, closed_ and the call of send_
  std::int32_t event_count_ = 0;
  bool closed_ = false;
};

// "evt_" and 32 lowercase hexadecimal digits from a per-thread generator.
std::string NewEventId();

}  // namespace qwen3_asr
