#pragma once

#include <chrono>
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
// out sockets that an earlier call has claimed and whose duplicate is still open. A duplicate is
// given only when exactly one socket can be the connection's: CivetWeb does not tell the local
// address, so two unclaimed connections from one peer address and port to two local addresses
// cannot be told apart (a connection the peer has reset or closed still counts as its peer's),
// and a socket on the server's port whose peer cannot be read at all could be any connection's.
// Then none is given, and `ambiguous` (when given) is set. Nothing is given either when no socket
// matches. Called while the connection's handler runs (best at the upgrade's connect handler,
// before the peer can open another connection in answer); the stream then works on its own
// duplicate, so nothing it does can reach a number CivetWeb has closed and reused.
OwnedSocket DuplicateConnectionSocket(const mg_connection* connection, bool* ambiguous = nullptr);

// Ends both directions of `socket` at once: a read or write blocked on it returns, and CivetWeb's
// own websocket reader, entered after the ready handler, finds the stream over.
void ShutDownSocket(int socket);

// Close statuses the server sends (RFC 6455, section 7.4.1). Hooks return kKeepOpen to go on.
inline constexpr int kKeepOpen = 0;
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseInvalidData = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kCloseServerError = 1011;

// Longest payload of a ping, pong or close frame; control frames are never fragmented either.
inline constexpr std::size_t kMaxControlBytes = 125;

// How long a frame, once its first byte has arrived, may pause between bytes; how long a
// connection may stay silent between frames (either passing ends the stream); and how long a
// stream that has sent its close frame waits for the peer's. The defaults are
// kWebsocketFramePause, kWebsocketIdleTimeout and kCloseWait; tests change them.
void SetWebsocketDeadlines(std::chrono::milliseconds frame_pause, std::chrono::milliseconds idle,
                           std::chrono::milliseconds close_wait);

// What a route does with the messages of one websocket.
struct WebsocketHandlers {
  // Called at the head of every data frame (opcode 1 text, 2 binary, 0 continuation), before any
  // of its payload is read, with the length of its message so far counting this frame's announced
  // payload; kKeepOpen admits the frame, a close status refuses it (the route sends its own error
  // first) and ends the stream.
  std::function<int(int opcode, std::uint64_t message_bytes)> admit;
  // One whole message, joined from its fragments; kKeepOpen, or the close status ending the stream.
  std::function<int(std::string message)> receive;
};

// Why reading ended.
struct WebsocketEnd {
  // The status of the close frame the server answers with; kKeepOpen when none can be sent (the
  // peer's connection broke, or the outbox failed and shut the socket down).
  int status = kKeepOpen;
  // The peer's close frame or end of stream has arrived: there is nothing left to wait for.
  bool peer_closed = false;
  // Payload bytes of a refused frame that are still to come, unread.
  std::uint64_t unread = 0;
};

// Reads a websocket's frames from `socket` (connected and non-blocking, after the handshake) until
// the peer leaves or sends a close frame, the socket is shut down, `outbox` fails, a deadline
// passes (SetWebsocketDeadlines), a frame is refused or `receive` ends the stream. Pings are
// answered through `outbox` with their payload and pongs ignored. A control frame longer than
// kMaxControlBytes, a fragmented one or one of a reserved opcode ends the stream (1002) unread and
// unanswered. A refused frame's payload is never read, so a stream holds no more than its route
// admits (WebsocketEnd::unread tells how much of it is still to come). A peer's close frame is
// answered with its own status (1000 when it has none, 1002 when it is malformed); the end of the
// peer's stream with 1000, or 1002 inside a frame. A frame that pauses too long ends with 1008, a
// silent connection with 1001.
WebsocketEnd ReadWebsocketMessages(int socket, WebsocketOutbox& outbox,
                                   const WebsocketHandlers& handlers);

// After the server's close frame: skips the `unread` rest of a refused frame, then reads and
// discards what the peer still sends until its close frame or the end of its stream, for at most
// the close wait (SetWebsocketDeadlines) in all.
void AwaitPeerClose(int socket, std::uint64_t unread);

// The data handler left with CivetWeb for a route that reads its own frames: by the time CivetWeb
// reads, the stream has ended, so any frame it still finds closes the connection.
int CloseOnAnyFrame(mg_connection* connection, int header, char* payload, std::size_t length,
                    void* data);

}  // namespace asr_service
