#include "service/websocket_outbox.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "service/websocket_reader.h"

namespace asr_service {
namespace {

// What a queued frame costs beyond its payload: its head on the wire and its place in the queue.
// Counted so that frames with little or no payload (pongs to a flood of empty pings) fill the
// outbox too, and a queue of them counts as not yet written.
constexpr std::size_t kFrameCostBytes = 64;

// Writes all of `bytes` to a non-blocking socket, waiting for room as long as the peer takes
// some; false when the peer is gone or the socket was shut down.
bool WriteAll(int socket, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    pollfd wait{socket, POLLOUT, 0};
    if (poll(&wait, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::string WebsocketFrame(int opcode, const std::string& payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
  }
  frame += payload;
  return frame;
}

WebsocketOutbox::WebsocketOutbox(int socket, std::size_t max_queued_bytes,
                                 std::function<void()> on_failure)
    : socket_(socket),
      max_queued_bytes_(max_queued_bytes),
      on_failure_(std::move(on_failure)),
      writer_([this] { Run(); }) {}

WebsocketOutbox::~WebsocketOutbox() { Finish(); }

bool WebsocketOutbox::Push(int opcode, std::string payload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || finishing_) return false;
    const std::size_t cost = payload.size() + kFrameCostBytes;
    // One frame always fits into an empty queue; beyond that the peer is not keeping up.
    if (queued_bytes_ > 0 && queued_bytes_ + cost > max_queued_bytes_) {
      Fail();
      return false;
    }
    queued_bytes_ += cost;
    frames_.push_back({opcode, std::move(payload)});
  }
  wake_.notify_one();
  return true;
}

bool WebsocketOutbox::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

void WebsocketOutbox::Fail() {
  if (failed_) return;
  failed_ = true;
  frames_.clear();
  // A write stuck on a peer that reads nothing returns at once, and so does the stream's reader.
  ShutDownSocket(socket_);
  wake_.notify_all();
  drained_.notify_all();
}

void WebsocketOutbox::Finish(std::chrono::milliseconds grace) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finishing_ = true;
    wake_.notify_all();
    if (!drained_.wait_for(lock, grace, [this] { return failed_ || queued_bytes_ == 0; })) {
      Fail();
    }
  }
  if (writer_.joinable()) writer_.join();
}

void WebsocketOutbox::Run() {
  bool reported = false;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !frames_.empty() || finishing_ || failed_; });
    if (failed_ && !reported) {
      reported = true;
      if (on_failure_) {
        lock.unlock();
        try {
          on_failure_();
        } catch (...) {
        }
        lock.lock();
      }
      continue;
    }
    if (frames_.empty()) {
      if (finishing_) return;
      // Failed and reported: nothing more is queued; wait for the finish.
      wake_.wait(lock, [this] { return finishing_; });
      return;
    }
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    lock.unlock();
    bool written = false;
    try {
      written = WriteAll(socket_, WebsocketFrame(frame.opcode, frame.payload));
    } catch (...) {
      // No memory for the frame: the peer gets nothing more, as after a failed write.
    }
    lock.lock();
    queued_bytes_ -= frame.payload.size() + kFrameCostBytes;
    if (!written) Fail();
    if (queued_bytes_ == 0) drained_.notify_all();
  }
}

}  // namespace asr_service
