#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace asr_service {

// CivetWeb's request threads; every request and every open websocket holds one, a request from
// the moment its connection is taken up, before its head has arrived. Far more than the
// long-lived connections may take, so connections that are slow to send their head do not keep
// short requests such as "/health" waiting.
inline constexpr int kServerThreads = 512;
// How long the server waits for a request head once a thread has taken its connection up, and how
// long one write may make no progress (a client that stopped reading) before it fails. A body
// announced by Content-Length may pause far longer (omni_server::kBodyIdleTimeout).
inline constexpr int kRequestTimeoutMs = 1000;
// How long a websocket frame, once begun, may pause between bytes: as long as an upload body may
// (omni_server::kBodyIdleTimeout).
inline constexpr std::chrono::milliseconds kWebsocketFramePause{60000};
// How long a websocket may stay silent between frames before the server closes it (CivetWeb's
// "websocket_timeout_ms" too).
inline constexpr std::chrono::milliseconds kWebsocketIdleTimeout{3600000};
// How long a websocket stream that has sent its close frame waits for the peer's close before it
// shuts the socket down; what the peer still sends meanwhile is dropped.
inline constexpr std::chrono::milliseconds kCloseWait{1000};
// Open "/v1/realtime" websockets; an upgrade beyond this is refused.
inline constexpr int kMaxRealtimeSessions = 16;
// Transcription uploads being read, queued or run at once; more are answered 503.
inline constexpr int kMaxTranscriptionRequests = 40;
// Long-lived connections never take every thread, so "/health" always finds one.
static_assert(kMaxRealtimeSessions + kMaxTranscriptionRequests <= kServerThreads - 8);

// Bytes that uploads may hold at once (see UploadMemory): two of the largest PCM16 uploads at their
// peak, each its 256 MiB body beside its 512 MiB of float32 samples, with room for smaller ones.
// An upload that would pass it is answered 503 "server busy", as when every upload slot is taken.
inline constexpr std::int64_t kMaxUploadMemoryBytes = std::int64_t{2} << 30;

// Largest websocket message after its fragments are joined; a larger one closes the socket.
inline constexpr std::size_t kMaxWebsocketMessageBytes = std::size_t{16} << 20;
// Deepest nesting of a websocket message's JSON; deeper messages are refused as unusable, so no
// session copies or writes a value deep enough to exhaust a thread stack.
inline constexpr int kMaxJsonDepth = 64;
// Values one realtime event may hold, counting every object, array, string, number, boolean and
// null in it, the event itself too; a larger event is refused as unusable. Events that sessions
// take hold a few dozen, and this many cost the reader a few hundred KB beside the message, so a
// 16 MiB message of tiny values is refused after its first few KB instead of growing a document of
// hundreds of MB.
inline constexpr std::size_t kMaxEventValues = 4096;
// Bytes a websocket may have waiting to be written; past this its session sends nothing more.
inline constexpr std::size_t kMaxQueuedSendBytes = std::size_t{8} << 20;

// Counts what the holders of a limited resource hold: slots, or an amount such as bytes.
class SlotLimit {
 public:
  explicit SlotLimit(std::int64_t limit) : limit_(limit) {}
  // Takes `amount` (one slot by default); false, and nothing taken, when the holders would then
  // hold more than the limit.
  bool TryAcquire(std::int64_t amount = 1) {
    std::int64_t held = held_.load();
    while (amount <= limit_.load() - held) {
      if (held_.compare_exchange_weak(held, held + amount)) return true;
    }
    return false;
  }
  void Release(std::int64_t amount = 1) { held_.fetch_sub(amount); }
  // Whether `amount` more would be taken now (holders may take or give back meanwhile).
  bool Fits(std::int64_t amount) const { return amount <= limit_.load() - held_.load(); }
  std::int64_t held() const { return held_.load(); }
  // Changes the limit; what is held stays held, and only later acquisitions see the new limit.
  void SetLimit(std::int64_t limit) { limit_.store(limit); }

 private:
  std::atomic<std::int64_t> limit_;
  std::atomic<std::int64_t> held_{0};
};

// One request's share of a SlotLimit: it grows and shrinks as the request needs, and whatever is
// still held goes back when the hold ends. Movable, so a share can follow its data into a job.
class LimitHold {
 public:
  explicit LimitHold(SlotLimit& limit) : limit_(&limit) {}
  ~LimitHold() {
    if (held_ > 0) limit_->Release(held_);
  }
  LimitHold(LimitHold&& other) noexcept : limit_(other.limit_), held_(other.held_) {
    other.held_ = 0;
  }
  LimitHold(const LimitHold&) = delete;
  LimitHold& operator=(const LimitHold&) = delete;
  LimitHold& operator=(LimitHold&&) = delete;

  // Takes `amount` more; false, with the share unchanged, when the limit refuses it.
  bool Grow(std::int64_t amount) {
    if (!limit_->TryAcquire(amount)) return false;
    held_ += amount;
    return true;
  }
  // Whether Grow(amount) would succeed now (other holders may take or give back meanwhile).
  bool CouldGrow(std::int64_t amount) const { return limit_->Fits(amount); }
  // Gives back `amount` of the share (at most what it holds).
  void Shrink(std::int64_t amount) {
    amount = std::min(amount, held_);
    limit_->Release(amount);
    held_ -= amount;
  }
  std::int64_t held() const { return held_; }

 private:
  SlotLimit* limit_;
  std::int64_t held_ = 0;
};

// Bytes that uploads hold at once, in every route that reads one: request bodies as they arrive,
// and their decoded samples until the work on them is done. Its limit is kMaxUploadMemoryBytes
// unless the served model asks for another before the server starts.
SlotLimit& UploadMemory();

}  // namespace asr_service
