#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace asr_service {

// One final, unmasked server frame (opcode 1 text, 2 binary, 8 close, 9 ping, 10 pong), head and
// payload together: written in one piece, the payload never waits for the peer's delayed
// acknowledgement of the head (about 40 ms per message).
std::string WebsocketFrame(int opcode, const std::string& payload);

// The frames waiting to be written to one websocket's socket (the stream's duplicate of the
// connection's, see DuplicateConnectionSocket, which only this writer writes to while the stream
// runs) and the thread that writes them. Callers only queue, so a peer that reads slowly or not at
// all holds up nobody but this thread. Once more than `max_queued_bytes` wait (a frame counts its
// payload and a small fixed cost, so empty frames count too), or a write fails, the outbox fails:
// it refuses everything after, shuts the socket so that neither its writer nor the stream's reader
// waits on the peer any longer, and runs `on_failure` once, on its writer thread (what it throws
// is dropped).
class WebsocketOutbox {
 public:
  WebsocketOutbox(int socket, std::size_t max_queued_bytes, std::function<void()> on_failure = {});
  ~WebsocketOutbox();
  WebsocketOutbox(const WebsocketOutbox&) = delete;
  WebsocketOutbox& operator=(const WebsocketOutbox&) = delete;

  // Queues one frame (opcode 1 text, 2 binary, 8 close, 9 ping, 10 pong); false when the outbox has
  // failed, is finishing, or would hold too much.
  bool Push(int opcode, std::string payload);
  // A write failed or the queue overflowed.
  bool failed();
  // Writes what is still queued for at most `grace`, shuts the socket when the peer has not taken
  // it all by then, and ends the thread. The socket is not touched afterwards, so this must run
  // before CivetWeb lets go of the connection.
  void Finish(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  struct Frame {
    int opcode;
    std::string payload;
  };
  void Run();
  // Marks the outbox failed and drops what waits; `mutex_` is held.
  void Fail();

  const int socket_;
  const std::size_t max_queued_bytes_;
  const std::function<void()> on_failure_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Frame> frames_;
  std::size_t queued_bytes_ = 0;  // frame costs, the frame being written included
  bool failed_ = false;
  bool finishing_ = false;
  std::thread writer_;
};

}  // namespace asr_service
