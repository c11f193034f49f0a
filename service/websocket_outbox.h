#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

struct mg_connection;

namespace asr_service {

// The frames waiting to be written to one websocket and the thread that writes them, each under
// CivetWeb's per-connection lock. Callers only queue, so a peer that reads slowly or not at all
// holds up nobody but this thread; once more than `max_queued_bytes` wait, the outbox fails and
// refuses everything after.
class WebsocketOutbox {
 public:
  WebsocketOutbox(mg_connection* connection, std::size_t max_queued_bytes);
  ~WebsocketOutbox();
  WebsocketOutbox(const WebsocketOutbox&) = delete;
  WebsocketOutbox& operator=(const WebsocketOutbox&) = delete;

  // Queues one frame (opcode 1 text, 2 binary, 8 close, 10 pong); false when the outbox has
  // failed, is finishing, or would hold too much.
  bool Push(int opcode, std::string payload);
  // A write failed or the queue overflowed.
  bool failed();
  // Writes what is still queued, then ends the thread. The connection is not touched afterwards,
  // so this must run before CivetWeb lets go of the connection.
  void Finish();

 private:
  struct Frame {
    int opcode;
    std::string payload;
  };
  void Run();

  mg_connection* const connection_;
  const std::size_t max_queued_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Frame> frames_;
  std::size_t queued_bytes_ = 0;  // includes the frame being written
  bool failed_ = false;
  bool finishing_ = false;
  std::thread writer_;
};

}  // namespace asr_service
