#pragma once

#include <atomic>
#include <cstddef>

namespace asr_service {

// CivetWeb's request threads; every request and every open websocket holds one.
inline constexpr int kServerThreads = 64;
// Open "/v1/realtime" websockets; an upgrade beyond this is refused.
inline constexpr int kMaxRealtimeSessions = 16;
// Transcription uploads being read, queued or run at once; more are answered 503.
inline constexpr int kMaxTranscriptionRequests = 40;
// Long-lived connections never take every thread, so "/health" always finds one.
static_assert(kMaxRealtimeSessions + kMaxTranscriptionRequests <= kServerThreads - 8);

// Largest websocket message after its fragments are joined; a larger one closes the socket.
inline constexpr std::size_t kMaxWebsocketMessageBytes = std::size_t{16} << 20;
// Deepest nesting of a websocket message's JSON; deeper messages are refused as unusable, so no
// session copies or writes a value deep enough to exhaust a thread stack.
inline constexpr int kMaxJsonDepth = 64;
// Bytes a websocket may have waiting to be written; past this its session sends nothing more.
inline constexpr std::size_t kMaxQueuedSendBytes = std::size_t{8} << 20;

// Counts holders of a limited resource.
class SlotLimit {
 public:
  explicit SlotLimit(int limit) : limit_(limit) {}
  // Takes a slot; false (and nothing taken) when all are held.
  bool TryAcquire() {
    int held = held_.load();
    while (held < limit_) {
      if (held_.compare_exchange_weak(held, held + 1)) return true;
    }
    return false;
  }
  void Release() { held_.fetch_sub(1); }
  int held() const { return held_.load(); }

 private:
  const int limit_;
  std::atomic<int> held_{0};
};

}  // namespace asr_service
