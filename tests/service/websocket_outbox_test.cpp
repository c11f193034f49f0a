// The outbox that writes a websocket's replies, on a loopback connection whose peer reads nothing.
#include "service/websocket_outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "tests/support/http_client.h"

namespace asr_service {
namespace {

using namespace std::chrono_literals;

constexpr int kPong = 10;

// The server's end of a loopback connection to `peer`, non-blocking, with the smallest send
// buffer, so what the peer does not take piles up in the outbox at once.
class LoopbackPair {
 public:
  LoopbackPair() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    peer_ = std::make_unique<test_support::TcpConnection>(ntohs(address.sin_port),
                                                          /*receive_buffer_bytes=*/4096);
    server_ = accept(listener_, nullptr, nullptr);
    const int send_buffer = 4096;
    setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    fcntl(server_, F_SETFL, fcntl(server_, F_GETFL) | O_NONBLOCK);
  }
  ~LoopbackPair() {
    if (server_ >= 0) close(server_);
    if (listener_ >= 0) close(listener_);
  }
  int server() const { return server_; }
  test_support::TcpConnection& peer() { return *peer_; }

 private:
  int listener_ = -1;
  int server_ = -1;
  std::unique_ptr<test_support::TcpConnection> peer_;
};

// A frame costs more than its payload: empty pongs (the answers to a flood of empty pings) fill
// the outbox as surely as large ones, so it gives up on a peer that takes nothing instead of
// queuing them without end. A million are offered, far more than the limit could hold were
// empty frames free.
TEST(WebsocketOutbox, FramesWithoutPayloadCountTowardsTheLimit) {
  LoopbackPair pair;
  ASSERT_GE(pair.server(), 0);
  std::atomic<bool> gave_up{false};
  WebsocketOutbox outbox(pair.server(), /*max_queued_bytes=*/64 << 10, [&] { gave_up = true; });
  bool refused = false;
  for (int i = 0; i < 1'000'000 && !refused; ++i) refused = !outbox.Push(kPong, std::string());
  EXPECT_TRUE(refused);
  // Should the outbox have taken them all, a reset lets its writer go, so the test ends.
  if (!refused) pair.peer().Close(/*reset=*/true);
  EXPECT_TRUE(outbox.failed());
  outbox.Finish();
  EXPECT_TRUE(gave_up);
  // The outbox shut the socket down: the peer finds the end after what was written.
  EXPECT_TRUE(pair.peer().ClosedByPeer(5s));
}

}  // namespace
}  // namespace asr_service
