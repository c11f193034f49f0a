#pragma once

#include <chrono>
#include <functional>

#include "service/websocket_reader.h"

struct mg_connection;

namespace asr_service {

// True once the peer on `socket` has hung up: it has shut down its sending side, or reset or
// closed the connection. Only a hang-up is polled for, never input, and nothing is read, so what
// the peer sent before stays unread.
bool PeerHungUp(int socket);

// How often a held-back websocket stream pings its client (HeldBackHangUpCheck).
inline constexpr std::chrono::milliseconds kHeldBackPingInterval{250};

// The hang-up check of a websocket stream that is held back and reads nothing: PeerHungUp on
// `socket`, and, while bytes from the client wait unread, an empty ping through `outbox` at most
// every kHeldBackPingInterval. A client that closes its socket while its unread frames fill this
// side's receive window cannot get its end of stream past them, so no hang-up would ever show; the
// ping makes its system answer with a reset, which a later check sees (and the outbox's next write
// fails). A client still there answers with a pong.
std::function<bool()> HeldBackHangUpCheck(int socket, WebsocketOutbox& outbox);

// Watches the client of one HTTP request for a hang-up while the request waits for its job, on a
// duplicate of the request's socket (DuplicateConnectionSocket). Without a duplicate the client is
// never taken as gone, and the request is served as if it stayed.
class HangUpWatch {
 public:
  explicit HangUpWatch(const mg_connection* connection);

  // PeerHungUp on the duplicate; false without one.
  bool ClientGone() const;

 private:
  OwnedSocket socket_;
};

// Ends a request whose client has hung up: nothing is written, and CivetWeb closes the connection
// once the handler returns. Returns the status a handler gives for a request it has handled.
int LeaveUnanswered(mg_connection* connection);

}  // namespace asr_service
