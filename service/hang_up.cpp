#include "service/hang_up.h"

#include <civetweb.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <string>

#include "service/http.h"
#include "service/websocket_outbox.h"

namespace asr_service {

bool PeerHungUp(int socket) {
  // POLLHUP and POLLERR are reported whether asked for or not.
  pollfd watched{socket, POLLRDHUP, 0};
  if (poll(&watched, 1, /*timeout=*/0) <= 0) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::function<bool()> HeldBackHangUpCheck(int socket, WebsocketOutbox& outbox) {
  return [socket, outbox = &outbox, last_ping = std::chrono::steady_clock::time_point()]() mutable {
    if (PeerHungUp(socket)) return true;
    // Only a client whose messages wait unread can have its end of stream stuck behind them.
    int unread = 0;
    if (ioctl(socket, FIONREAD, &unread) != 0 || unread == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ping >= kHeldBackPingInterval) {
      last_ping = now;
      outbox->Push(MG_WEBSOCKET_OPCODE_PING, std::string());
    }
    return false;
  };
}

HangUpWatch::HangUpWatch(const mg_connection* connection)
    : socket_(DuplicateConnectionSocket(connection)) {}

bool HangUpWatch::ClientGone() const { return socket_ && PeerHungUp(socket_.get()); }

int LeaveUnanswered(mg_connection* connection) {
  omni_server::CloseAfterAnswer(connection);
  return 200;
}

}  // namespace asr_service
