#include "service/websocket_outbox.h"

#include <cstdint>

#include <civetweb.h>

namespace asr_service {
namespace {

// One unmasked server frame, final, written with a single write: CivetWeb's own websocket write
// sends header and payload separately, and the second part then waits for the peer's delayed
// acknowledgement (about 40 ms per event).
int WriteFrame(mg_connection* connection, int opcode, const std::string& payload) {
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
  mg_lock_connection(connection);
  const int written = mg_write(connection, frame.data(), frame.size());
  mg_unlock_connection(connection);
  return written;
}

}  // namespace

WebsocketOutbox::WebsocketOutbox(mg_connection* connection, std::size_t max_queued_bytes)
    : connection_(connection), max_queued_bytes_(max_queued_bytes), writer_([this] { Run(); }) {}

WebsocketOutbox::~WebsocketOutbox() { Finish(); }

bool WebsocketOutbox::Push(int opcode, std::string payload) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_ || finishing_) return false;
    // One frame always fits into an empty queue; beyond that the peer is not keeping up.
    if (queued_bytes_ > 0 && queued_bytes_ + payload.size() > max_queued_bytes_) {
      failed_ = true;
      frames_.clear();
      return false;
    }
    queued_bytes_ += payload.size();
    frames_.push_back({opcode, std::move(payload)});
  }
  wake_.notify_one();
  return true;
}

bool WebsocketOutbox::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

void WebsocketOutbox::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void WebsocketOutbox::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !frames_.empty() || finishing_; });
    if (frames_.empty()) return;
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    lock.unlock();
    const int written = WriteFrame(connection_, frame.opcode, frame.payload);
    lock.lock();
    queued_bytes_ -= frame.payload.size();
    if (written <= 0) {
      failed_ = true;
      frames_.clear();
      queued_bytes_ = 0;
    }
  }
}

}  // namespace asr_service
