#include "service/websocket_outbox.h"

#include <civetweb.h>

namespace asr_service {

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
    mg_lock_connection(connection_);
    const int written =
        mg_websocket_write(connection_, frame.opcode, frame.payload.data(), frame.payload.size());
    mg_unlock_connection(connection_);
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
