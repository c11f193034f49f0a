#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"

namespace test_support {

// The request that upgrades a connection to a websocket on `path`.
std::string UpgradeRequest(const std::string& path);

// A small websocket client over a raw socket: masked frames of any opcode, fragments by hand,
// and frames read one at a time, so tests can exercise framing that ordinary clients hide.
class WebsocketClient {
 public:
  struct Frame {
    int opcode = 0;
    bool fin = true;
    std::string payload;
  };

  // Connects to 127.0.0.1:port; call Upgrade before sending frames.
  explicit WebsocketClient(int port, int receive_buffer_bytes = 0);
  // Connects to `endpoints.server`:port from the given local address and port.
  WebsocketClient(int port, const TcpEndpoints& endpoints);
  // Sends the upgrade request for `path` and reads the answer's head; returns its status
  // (101 on success). `response` receives the whole head and anything read after it.
  int Upgrade(const std::string& path, std::string* response = nullptr);

  // One client frame, masked as clients must; `fin` false leaves the message open.
  bool SendFrame(int opcode, std::string_view payload, bool fin = true);
  bool SendText(std::string_view text) { return SendFrame(1, text); }
  // The next frame from the server; no value when the stream ends or `timeout` passes.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The payload of the next text frame, skipping nothing; no value when none arrives.
  std::optional<std::string> ReadText(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The server closed the connection (close frame or end of stream) within `timeout`; other
  // frames on the way are discarded.
  bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The status of the server's close frame (1005 when it has none), other frames on the way
  // discarded; no value when the stream ends without one or `timeout` passes.
  std::optional<int> CloseStatus(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  TcpConnection& socket() { return socket_; }

 private:
  TcpConnection socket_;
  std::string buffer_;
  std::uint32_t mask_seed_ = 0x1234567u;
};

// Sends 125-byte pings (the longest allowed) from every client at once and never reads the pongs,
// until no client can send more: the server let it go, or it took nothing for 3 s (the send
// timeout this sets). Make the clients with a small receive buffer, so the pongs pile up on the
// server.
void StallWithPings(const std::vector<std::unique_ptr<WebsocketClient>>& clients);

}  // namespace test_support
