#include "service/realtime_bridge.h"

#include <civetweb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "service/hang_up.h"
#include "service/limits.h"
#include "service/realtime_event.h"
#include "service/websocket_outbox.h"
#include "service/websocket_reader.h"
#include "service/websocket_stream.h"

namespace asr_service {
namespace {

// One realtime session on one websocket. When the outbox gives up on the peer, its writer
// closes the session, which also ends a `Handle` call that waits on the session while the
// stream's thread is inside it.
class RealtimeProtocol : public WebsocketProtocol {
 public:
  explicit RealtimeProtocol(const RealtimeFactory& factory) : factory_(factory) {}

  void Open(WebsocketOutbox& outbox, int socket) override {
    auto session = factory_(
        [&outbox](const std::string& text) { return outbox.Push(MG_WEBSOCKET_OPCODE_TEXT, text); });
    if (session == nullptr) throw std::logic_error("the realtime factory made no session");
    // Asked only inside Handle, while the socket and the outbox are open.
    session->WatchForHangUp(HeldBackHangUpCheck(socket, outbox));
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = std::move(session);
  }

  // A message longer than kMaxWebsocketMessageBytes closes the socket before any of its bytes
  // are read.
  int Admit(int, std::uint64_t message_bytes) override {
    return message_bytes <= kMaxWebsocketMessageBytes ? kKeepOpen : kCloseTooBig;
  }

  int Receive(std::string message) override {
    const std::optional<nlohmann::json> event = ReadRealtimeEvent(message);
    if (!event) {
      session_->SendError("invalid_request_error", "invalid_json", "Events must be JSON.");
      return kKeepOpen;
    }
    if (!event->is_object()) return kClosePolicyViolation;
    return session_->Handle(*event) ? kKeepOpen : kCloseNormal;
  }

  void Close() override { CloseSession(); }
  void Abandon() override { CloseSession(); }

 private:
  void CloseSession() {
    std::shared_ptr<qwen3_asr::RealtimeConnection> session;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      session = session_;
    }
    if (session != nullptr) session->Close();
  }

  const RealtimeFactory& factory_;
  std::mutex mutex_;  // guards `session_` while it is set, which the outbox's writer reads
  std::shared_ptr<qwen3_asr::RealtimeConnection> session_;
};

SlotLimit& RealtimeSessions() {
  static SlotLimit sessions(kMaxRealtimeSessions);
  return sessions;
}

}  // namespace

void AddRealtimeHandler(mg_context* context, const RealtimeFactory& factory) {
  WebsocketRoute route;
  route.slots = &RealtimeSessions();
  route.busy_detail = "too many realtime sessions";
  route.failure_line = "realtime session failed";
  route.make = [&factory](const mg_connection*) {
    return std::make_unique<RealtimeProtocol>(factory);
  };
  AddWebsocketRoute(context, "/v1/realtime", std::move(route));
}

}  // namespace asr_service
