#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "service/limits.h"

struct mg_connection;
struct mg_context;

namespace asr_service {

class WebsocketOutbox;

// One route's protocol on one websocket. Made when the upgrade is accepted; then, on the stream's
// thread: Open once, Admit at each data frame's head and Receive for each whole message, Close
// once (also when Open threw). Abandon may come at any time from the outbox's writer thread. A
// hook that throws ends the stream with 1011 and the route's failure line on standard error
// (Abandon's only with the line: its stream has already given up on the peer).
class WebsocketProtocol {
 public:
  virtual ~WebsocketProtocol() = default;
  // The stream is open: `outbox` writes to the peer, `socket` is the stream's own descriptor (only
  // the stream reads it and only the outbox writes it; a route may watch it for the peer leaving).
  virtual void Open(WebsocketOutbox& outbox, int socket) = 0;
  // At a data frame's head, with its message's length so far: kKeepOpen admits the frame, a close
  // status refuses it unread (send the route's own error first).
  virtual int Admit(int opcode, std::uint64_t message_bytes) = 0;
  // One whole message: kKeepOpen, or the close status that ends the stream.
  virtual int Receive(std::string message) = 0;
  // The stream ends: nothing may be sent once this returns (the close frame follows what is
  // queued).
  virtual void Close() {}
  // The outbox gave up on the peer (on its writer thread): stop anything that waits on the peer.
  virtual void Abandon() {}
};

// Queues the route's refusal, {"error": `message`}, on `outbox` and gives `status`, the close
// status that ends the stream after it (what Admit and Receive return).
int SendStreamError(WebsocketOutbox& outbox, const std::string& message, int status);

// A websocket route whose streams read their own frames (websocket_reader.h).
struct WebsocketRoute {
  // Open streams; each holds one slot from the accepted upgrade until its socket is shut down
  // (or CivetWeb's close handler, when the ready handler never runs).
  SlotLimit* slots = nullptr;
  // The "detail" of the 503 answer to an upgrade when every slot is taken.
  std::string busy_detail;
  // A hook's failure is logged as this, ": " and the exception's type name (just this for an
  // exception of no standard type).
  std::string failure_line;
  // Makes the protocol of a new stream at the upgrade, before a slot is taken; nothing (or a
  // throw) refuses the upgrade without an answer.
  std::function<std::unique_ptr<WebsocketProtocol>(const mg_connection*)> make;
};

// Serves `path` with `route`, kept for the life of the process. Each stream: upgrade, slot, its
// own duplicate of the connection's socket (the upgrade is refused 503 when there is none), outbox,
// Open, frames read until the end, Close, a close frame after everything queued, at most
// kCloseWait for the peer's own close, the slot given back and the socket shut down; the slot
// comes back whichever step throws, in CivetWeb's close handler at the latest.
void AddWebsocketRoute(mg_context* context, const std::string& path, WebsocketRoute route);

}  // namespace asr_service
