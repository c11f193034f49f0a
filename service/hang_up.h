#pragma once

#include "service/websocket_reader.h"

struct mg_connection;

namespace asr_service {

// True once the peer on `socket` has hung up: it has shut down its sending side, or reset or
// closed the connection. Only a hang-up is polled for, never input, and nothing is read, so what
// the peer sent before stays unread.
bool PeerHungUp(int socket);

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

}  // namespace asr_service
