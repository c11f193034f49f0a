#pragma once

#include <atomic>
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

  // Adds "event_id" and "event_index" and writes the event; dropped once closed. Throws the JSON
  // library's error for text that is not valid UTF-8 (that index is then skipped).
  void Send(nlohmann::ordered_json event);
  // Sends {"type":"error","error":{"type":..,"code":..,"message":..}}.
  void SendError(const std::string& type, const std::string& code, const std::string& message);
  // Cancels the session's jobs and stops all further sending.
  void Close();

  // Samples of a base64 PCM16 "audio" value, or no value after an "invalid_audio" error event.
  std::optional<std::vector<float>> AppendedSamples(const nlohmann::json& audio);
  // The "session" object of a "session.update" that asks only for manual turns, or no value
  // after an "unsupported_session" error event. `event` must be an object.
  std::optional<nlohmann::json> ManualTurnSession(const nlohmann::json& event);
  // Logs a failed decode and sends "transcription_failed"; silent for a cancellation.
  void ReportDecodeFailure(std::exception_ptr error);

 protected:
  // Passed to every worker job of the session; set only by Close.
  const std::shared_ptr<std::atomic<bool>> cancel_;

 private:
  SendFunction send_;
  std::mutex mutex_;  // guards event_count_, closed_ and the call of send_
  std::int32_t event_count_ = 0;
  bool closed_ = false;
};

// "evt_" and 32 lowercase hexadecimal digits from a per-thread generator.
std::string NewEventId();

}  // namespace qwen3_asr
