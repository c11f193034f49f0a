#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct mg_connection;

namespace asr_service {

class WebsocketOutbox;

// A descriptor owned by one stream: closed when the owner goes. Moving hands it on. One made by
// DuplicateConnectionSocket also holds its socket's claim, given up when it is closed.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(int descriptor, std::uint64_t claim = 0)
      : descriptor_(descriptor), claim_(claim) {}
  ~OwnedSocket();
  OwnedSocket(OwnedSocket&& other) noexcept;
  OwnedSocket& operator=(OwnedSocket&& other) noexcept;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  int get() const { return descriptor_; }
  explicit operator bool() const { return descriptor_ >= 0; }

 private:
  void Release() noexcept;

  int descriptor_ = -1;
  std::uint64_t claim_ = 0;  // the claimed socket's inode, 0 for none
};

// A duplicate (close-on-exec) of the socket under a CivetWeb connection. CivetWeb has no
// accessor for it, and its mg_read ends where the upgrade request ends (a GET announces no
// body), so a websocket route reads its frames from the socket itself. The socket is found among
// the process's descriptors by the connection's server port and peer address and port, leaving
// out sockets that an earlier call has claimed and whose duplicate is still open. CivetWeb does
// not tell the local address, so when two unclaimed connections from one peer address and port
// reach two local addresses, they cannot be told apart: none is given (with a line on standard
// error). Nothing is given either when the peer has already left. Called while the connection's
// handler runs (best at the upgrade's connect handler, before the peer can open another
// connection in answer); the stream then works on its own duplicate, so nothing it does can reach
// a number CivetWeb has closed and reused.
OwnedSocket DuplicateConnectionSocket(const mg_connection* connection);

// Ends both directions of `socket` at once: a read or write blocked on it returns, and CivetWeb's
// own websocket reader, entered after the ready handler, finds the stream over.
void ShutDownSocket(int socket);

// What a route does with the messages of one websocket.
struct WebsocketHandlers {
  // Called at the head of every data frame (opcode 1 text, 2 binary, 0 continuation), before any
  // of its payload is read, with the length of its message so far counting this frame's announced
  // payload; false refuses the frame (the route sends its own error first) and ends the stream.
  std::function<bool(int opcode, std::uint64_t message_bytes)> admit;
  // One whole message, joined from its fragments; false ends the stream.
  std::function<bool(std::string message)> receive;
};

// Reads a websocket's frames from `socket` (connected and non-blocking, after the handshake) until
// the peer leaves or sends a close frame, the socket is shut down, `outbox` fails, a frame is
// refused or `receive` returns false. Pings are answered through `outbox` with their payload and
// pongs ignored; a control frame longer than `max_control_bytes` ends the stream. A refused
// frame's payload is never read, so a stream holds no more than its route admits. Waits for the
// peer without limit, as CivetWeb's own reader does.
void ReadWebsocketMessages(int socket, WebsocketOutbox& outbox, std::size_t max_control_bytes,
                           const WebsocketHandlers& handlers);

// The data handler left with CivetWeb for a route that reads its own frames: by the time CivetWeb
// reads, the stream has ended, so any frame it still finds closes the connection.
int CloseOnAnyFrame(mg_connection* connection, int header, char* payload, std::size_t length,
                    void* data);

}  // namespace asr_service
