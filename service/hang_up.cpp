#include "service/hang_up.h"

#include <poll.h>

namespace asr_service {

bool PeerHungUp(int socket) {
  // POLLHUP and POLLERR are reported whether asked for or not.
  pollfd watched{socket, POLLRDHUP, 0};
  if (poll(&watched, 1, /*timeout=*/0) <= 0) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

HangUpWatch::HangUpWatch(const mg_connection* connection)
    : socket_(DuplicateConnectionSocket(connection)) {}

bool HangUpWatch::ClientGone() const { return socket_ && PeerHungUp(socket_.get()); }

}  // namespace asr_service
