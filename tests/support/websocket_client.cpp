/*
 * Speaks the client side of the websocket protocol over a raw TcpConnection, one frame at a time.
 * Upgrade sends the handshake and keeps reading until the response head is complete. Anything
 * after the head stays in buffer_, and ReadFrame later parses frames from that same buffer, so the
 * two share it. Bytes are never lost between the handshake and the first frame. ReadText,
 * ClosedByServer and CloseStatus are all built on ReadFrame, and StallWithPings floods the sockets
 * of several clients in parallel.
 */
#include "tests/support/websocket_client.h"

#include <thread>

namespace test_support {

WebsocketClient::WebsocketClient(int port, int receive_buffer_bytes)
    : socket_(port, receive_buffer_bytes) {}

WebsocketClient::WebsocketClient(int port, const TcpEndpoints& endpoints)
    : socket_(port, endpoints) {}

// Always uses the same Host, key and version, so every request differs only in its path.
std::string UpgradeRequest(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

int WebsocketClient::Upgrade(const std::string& path, std::string* response) {
  socket_.Send(UpgradeRequest(path));
  // Upgrade has its own ten-second limit; it takes no timeout argument.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Reads in 200 ms slices until the blank line ending the head arrives, the peer closes, or the
  // deadline passes.
  while (buffer_.find("\r\n\r\n") == std::string::npos && !socket_.ended() &&
         std::chrono::steady_clock::now() < deadline) {
    buffer_ += socket_.ReceiveSome(std::chrono::milliseconds(200));
  }
  const auto end = buffer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    // An incomplete head still goes to `response`, so a test can see what did arrive; 0 signals no
    // usable status.
    if (response != nullptr) *response = buffer_;
    return 0;
  }
  const std::string head = buffer_.substr(0, end + 4);
  // Only the head is removed; frame bytes that came in the same read stay for ReadFrame.
  buffer_.erase(0, end + 4);
  if (response != nullptr) *response = head + buffer_;
  if (head.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  // For "HTTP/1.1 101 Switching Protocols", the three characters after the 9-byte prefix give 101.
  return std::stoi(head.substr(9, 3));
}

bool WebsocketClient::SendFrame(int opcode, std::string_view payload, bool fin) {
  std::string frame;
  // First byte: the FIN bit, then the opcode in the low four bits; higher opcode bits are dropped.
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
  const std::size_t length = payload.size();
  // The second byte always carries the mask bit. For 300 bytes this writes 0xFE, then 0x01 0x2C as
  // a 16-bit big-endian length.
  if (length < 126) {
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
    }
  }
  // Steps the seed with a multiply-add, so each frame gets a fresh mask but runs stay repeatable.
  mask_seed_ = mask_seed_ * 1664525u + 1013904223u;
  const char mask[4] = {static_cast<char>(mask_seed_ >> 24), static_cast<char>(mask_seed_ >> 16),
                        static_cast<char>(mask_seed_ >> 8), static_cast<char>(mask_seed_)};
  frame.append(mask, 4);
  const std::size_t start = frame.size();
  frame.append(payload);
  // Masks the payload in place, cycling through the four key bytes.
  for (std::size_t i = 0; i < length; ++i) frame[start + i] ^= mask[i % 4];
  return socket_.Send(frame);
}

std::optional<WebsocketClient::Frame> WebsocketClient::ReadFrame(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Needs two bytes to learn the length form; with 126 or 127 the extended length is read only
    // once it is buffered.
    if (buffer_.size() >= 2) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
      std::size_t header = 2;
      std::uint64_t length = byte(1) & 0x7F;
      if (length == 126) {
        header = 4;
        if (buffer_.size() >= header) length = (std::uint64_t{byte(2)} << 8) | byte(3);
      } else if (length == 127) {
        header = 10;
        if (buffer_.size() >= header) {
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        }
      }
      // A set mask bit means four key bytes follow the length; the payload is returned as
      // received.
      if (byte(1) & 0x80) header += 4;  // servers never mask, but be exact
      // The frame is returned only when it is complete. For example, 0x81 0x05 needs 7 bytes
      // buffered.
      if (buffer_.size() >= header && buffer_.size() - header >= length) {
        Frame frame;
        frame.opcode = byte(0) & 0x0F;
        frame.fin = (byte(0) & 0x80) != 0;
        frame.payload = buffer_.substr(header, static_cast<std::size_t>(length));
        // Drops exactly one frame, so any following frame stays buffered for the next call.
        buffer_.erase(0, header + static_cast<std::size_t>(length));
        return frame;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Gives up when the peer has ended or the time is spent; a partial frame stays in buffer_.
    if (socket_.ended() || left.count() <= 0) return std::nullopt;
    buffer_ += socket_.ReceiveSome(left);
  }
}

// A non-text frame is still consumed and lost, and the result is then empty.
std::optional<std::string> WebsocketClient::ReadText(std::chrono::milliseconds timeout) {
  auto frame = ReadFrame(timeout);
  if (!frame || frame->opcode != 1) return std::nullopt;
  return frame->payload;
}

bool WebsocketClient::ClosedByServer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto frame = ReadFrame(left);
    // A timeout yields false, while an ended stream counts as closed.
    if (!frame) return socket_.ended();
    if (frame->opcode == 8) return true;
  }
  return false;
}

std::optional<int> WebsocketClient::CloseStatus(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto frame = ReadFrame(left);
    if (!frame) return std::nullopt;
    if (frame->opcode != 8) continue;
    // A close frame shorter than two bytes carries no status, hence 1005.
    if (frame->payload.size() < 2) return 1005;
    // The status is big-endian: bytes 0x03 0xE8 give 1000.
    return (static_cast<std::uint8_t>(frame->payload[0]) << 8) |
           static_cast<std::uint8_t>(frame->payload[1]);
  }
}

void StallWithPings(const std::vector<std::unique_ptr<WebsocketClient>>& clients) {
  // Pings of the longest payload a control frame may carry, 8192 to a batch (about 1 MiB), each
  // masked with a zero key so the batch is built once.
  std::string ping = {'\x89', static_cast<char>(0x80 | 125), 0, 0, 0, 0};
  ping.append(125, 'p');
  std::string batch;
  // Builds 8192 copies once; every thread then sends this shared batch.
  for (int i = 0; i < 8192; ++i) batch += ping;
  std::vector<std::jthread> senders;
  for (const auto& client : clients) {
    client->socket().SetSendTimeout(std::chrono::seconds(3));
    // Each jthread joins when `senders` goes out of scope, so this returns only after every sender
    // stops.
    senders.emplace_back([&client, &batch] {
      // 64 batches at most: far past what the server may queue for one peer.
      for (int i = 0; i < 64 && client->socket().Send(batch); ++i) {
      }
    });
  }
}

}  // namespace test_support
