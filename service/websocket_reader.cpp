#include "service/websocket_reader.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "service/http.h"
#include "service/limits.h"
#include "service/websocket_outbox.h"

namespace asr_service {
namespace {

constexpr int kOpcodeMask = 0x0F;
constexpr int kFinalFragment = 0x80;
// Payloads are read in pieces of this size, so a stream holds no more than has arrived.
constexpr std::size_t kReadPieceBytes = std::size_t{64} << 10;

// The port and printed address of a socket address, as CivetWeb prints a peer's.
bool Describe(const sockaddr_storage& address, int* port, std::string* text) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    *port = ntohs(v4.sin_port);
    if (inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof(buffer)) == nullptr) return false;
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    *port = ntohs(v6.sin6_port);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof(buffer)) == nullptr) return false;
  } else {
    return false;
  }
  *text = buffer;
  return true;
}

// The peer of a connected socket of `family`. The kernel keeps the address of a connection that
// has been reset or has closed, which getpeername no longer reports; SO_PEERNAME still does, given
// exactly the size of the family's address.
bool PeerOf(int socket, sa_family_t family, sockaddr_storage& peer) {
  socklen_t size = sizeof(peer);
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return true;
  size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return getsockopt(socket, SOL_SOCKET, SO_PEERNAME, &peer, &size) == 0;
}

// What a descriptor can be to a connection.
enum class Kinship {
  kOther,  // certainly another descriptor: no socket, another port, a listener, another peer
  kSame,   // a connection on the server's port from the connection's peer address and port
  kDoubt,  // a connection on the server's port whose peer cannot be read
};

Kinship KinshipOf(int socket, const mg_request_info& info) {
  sockaddr_storage local{};
  socklen_t local_size = sizeof(local);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return Kinship::kOther;
  }
  int local_port = 0;
  std::string local_text;
  if (!Describe(local, &local_port, &local_text) || local_port != info.server_port) {
    return Kinship::kOther;
  }
  int listening = 0;
  socklen_t listening_size = sizeof(listening);
  if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_size) == 0 &&
      listening != 0) {
    return Kinship::kOther;
  }
  sockaddr_storage peer{};
  int peer_port = 0;
  std::string peer_text;
  if (!PeerOf(socket, local.ss_family, peer)) {
    // A descriptor closed meanwhile (by the connection's own thread) is certainly not this one's,
    // which stays open while its handler runs.
    return errno == EBADF ? Kinship::kOther : Kinship::kDoubt;
  }
  if (!Describe(peer, &peer_port, &peer_text)) return Kinship::kDoubt;
  return peer_port == info.remote_port && peer_text == info.remote_addr ? Kinship::kSame
                                                                        : Kinship::kOther;
}

static_assert(kWebsocketFramePause == omni_server::kBodyIdleTimeout);
std::atomic<std::int64_t> frame_pause_ms{kWebsocketFramePause.count()};
std::atomic<std::int64_t> idle_ms{kWebsocketIdleTimeout.count()};
std::atomic<std::int64_t> close_wait_ms{kCloseWait.count()};

// How a read from the peer went.
enum class Got {
  kAll,      // every byte asked for
  kEnd,      // the end of the peer's stream, or the socket was shut down
  kBroken,   // the connection failed
  kLate,     // the peer paused too long, or the time allowed ran out
};

// The bytes of one websocket from its socket, each wait bounded by a pause and an end.
class Source {
 public:
  explicit Source(int socket) : socket_(socket) {}

  // Fills `out` with exactly `size` bytes, waiting at most `pause` for each piece and never past
  // `end_`.
  Got Read(char* out, std::size_t size, std::chrono::milliseconds pause) {
    while (size > 0) {
      const ssize_t count = recv(socket_, out, size, 0);
      if (count > 0) {
        out += count;
        size -= static_cast<std::size_t>(count);
        continue;
      }
      if (count == 0) return Got::kEnd;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Got::kBroken;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end_) return Got::kLate;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - now) +
                        std::chrono::milliseconds(1);
      const auto wait = std::min(pause, left);
      pollfd ready{socket_, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(
                                             wait.count(), std::numeric_limits<int>::max())));
      if (polled == 0) return Got::kLate;
      if (polled < 0 && errno != EINTR) return Got::kBroken;
    }
    return Got::kAll;
  }

  // No byte is waited for after `end`.
  void EndAt(std::chrono::steady_clock::time_point end) { end_ = end; }

 private:
  const int socket_;
  std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::time_point::max();
};

std::uint64_t BigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

struct FrameHead {
  int header = 0;  // FIN, RSV and opcode
  std::uint64_t length = 0;
  unsigned char mask[4] = {0, 0, 0, 0};
  bool begun = false;  // its first byte has arrived

  int opcode() const { return header & kOpcodeMask; }
  bool final() const { return (header & kFinalFragment) != 0; }
  bool control() const { return opcode() >= MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE; }
};

std::chrono::milliseconds FramePause() { return std::chrono::milliseconds(frame_pause_ms.load()); }

// Reads a frame's head; its first byte may take the idle deadline, the rest the frame's.
Got ReadHead(Source& source, FrameHead& head) {
  unsigned char bytes[8];
  Got got =
      source.Read(reinterpret_cast<char*>(bytes), 1, std::chrono::milliseconds(idle_ms.load()));
  if (got != Got::kAll) return got;
  head.begun = true;
  head.header = bytes[0];
  if ((got = source.Read(reinterpret_cast<char*>(bytes + 1), 1, FramePause())) != Got::kAll) {
    return got;
  }
  const bool masked = (bytes[1] & 0x80) != 0;
  head.length = bytes[1] & 0x7F;
  if (head.length == 126) {
    if ((got = source.Read(reinterpret_cast<char*>(bytes), 2, FramePause())) != Got::kAll) {
      return got;
    }
    head.length = BigEndian(bytes, 2);
  } else if (head.length == 127) {
    if ((got = source.Read(reinterpret_cast<char*>(bytes), 8, FramePause())) != Got::kAll) {
      return got;
    }
    head.length = BigEndian(bytes, 8);
  }
  if (masked) return source.Read(reinterpret_cast<char*>(head.mask), 4, FramePause());
  return Got::kAll;
}

// Reads a frame's payload in pieces, unmasked, appending it to `out`, or dropping it when `out`
// is null.
Got ReadPayload(Source& source, const FrameHead& head, std::string* out) {
  std::string scratch;
  std::string& bytes = out != nullptr ? *out : scratch;
  // Address space only: pages are touched as the bytes arrive.
  if (out != nullptr) bytes.reserve(bytes.size() + static_cast<std::size_t>(head.length));
  std::uint64_t done = 0;
  while (done < head.length) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(head.length - done, kReadPieceBytes));
    const std::size_t offset = out != nullptr ? bytes.size() : 0;
    bytes.resize(offset + piece);
    const Got got = source.Read(bytes.data() + offset, piece, FramePause());
    if (got != Got::kAll) return got;
    if (out != nullptr) {
      for (std::size_t i = 0; i < piece; ++i) bytes[offset + i] ^= head.mask[(done + i) & 3];
    }
    done += piece;
  }
  return Got::kAll;
}

// The status that answers a peer's close frame: its own when it is one a peer may send.
int AnswerToClose(const std::string& payload) {
  if (payload.empty()) return kCloseNormal;
  if (payload.size() < 2) return kCloseProtocolError;
  const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
  const int status = static_cast<int>(BigEndian(bytes, 2));
  const bool sendable = (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
                        (status >= 3000 && status <= 4999);
  return sendable ? status : kCloseProtocolError;
}

// How a stream ends when a read did not get its bytes; `inside_frame` when part of a frame came.
WebsocketEnd EndOf(Got got, bool inside_frame, WebsocketOutbox& outbox) {
  if (outbox.failed()) return {};
  switch (got) {
    case Got::kEnd:
      return {inside_frame ? kCloseProtocolError : kCloseNormal, /*peer_closed=*/true};
    case Got::kLate:
      return {inside_frame ? kClosePolicyViolation : kCloseGoingAway, false};
    default:
      return {};
  }
}

// The inodes of the sockets whose duplicates are open: each belongs to its stream alone.
std::mutex claims_mutex;
std::set<std::uint64_t> claims;

}  // namespace

OwnedSocket::~OwnedSocket() { Release(); }

void OwnedSocket::Release() noexcept {
  if (descriptor_ < 0) return;
  if (claim_ != 0) {
    std::lock_guard<std::mutex> lock(claims_mutex);
    claims.erase(claim_);
  }
  close(descriptor_);
  descriptor_ = -1;
  claim_ = 0;
}

OwnedSocket::OwnedSocket(OwnedSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), claim_(std::exchange(other.claim_, 0)) {}

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
  if (this != &other) {
    Release();
    descriptor_ = std::exchange(other.descriptor_, -1);
    claim_ = std::exchange(other.claim_, 0);
  }
  return *this;
}

OwnedSocket DuplicateConnectionSocket(const mg_connection* connection, bool* ambiguous) {
  if (ambiguous != nullptr) *ambiguous = false;
  const mg_request_info* info = mg_get_request_info(connection);
  if (info == nullptr) return OwnedSocket();
  // Looking and claiming are one step, so two streams never take the same socket.
  std::lock_guard<std::mutex> lock(claims_mutex);
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir("/proc/self/fd"), closedir);
  if (directory == nullptr) return OwnedSocket();
  DIR* descriptors = directory.get();
  // The connection's own socket stays open while its handler runs, so it is always among the
  // descriptors; any other that is or may be the same peer's makes the choice ambiguous.
  int found = -1;
  std::uint64_t found_inode = 0;
  int candidates = 0;
  bool doubt = false;
  while (const dirent* entry = readdir(descriptors)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int socket = std::atoi(entry->d_name);
    struct stat status {};
    if (socket == dirfd(descriptors) || fstat(socket, &status) != 0 || !S_ISSOCK(status.st_mode) ||
        claims.count(status.st_ino) != 0) {
      continue;
    }
    switch (KinshipOf(socket, *info)) {
      case Kinship::kOther:
        continue;
      case Kinship::kDoubt:
        doubt = true;
        break;
      case Kinship::kSame:
        found = socket;
        found_inode = status.st_ino;
        break;
    }
    ++candidates;
  }
  if (candidates > 1 || doubt) {
    if (ambiguous != nullptr) *ambiguous = true;
    return OwnedSocket();
  }
  if (found < 0) return OwnedSocket();
  const int duplicate = fcntl(found, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return OwnedSocket();
  try {
    claims.insert(found_inode);
  } catch (...) {
    close(duplicate);
    throw;
  }
  return OwnedSocket(duplicate, found_inode);
}

void ShutDownSocket(int socket) {
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

void SetWebsocketDeadlines(std::chrono::milliseconds frame_pause, std::chrono::milliseconds idle,
                           std::chrono::milliseconds close_wait) {
  frame_pause_ms.store(frame_pause.count());
  idle_ms.store(idle.count());
  close_wait_ms.store(close_wait.count());
}

WebsocketEnd ReadWebsocketMessages(int socket, WebsocketOutbox& outbox,
                                   const WebsocketHandlers& handlers) {
  Source source(socket);
  std::string message;  // the fragments of the message being received
  while (true) {
    FrameHead head;
    Got got = ReadHead(source, head);
    if (got != Got::kAll) {
      // Only a head that has not begun counts as silence between frames.
      return EndOf(got, head.begun, outbox);
    }
    if (outbox.failed()) return {};
    const int opcode = head.opcode();
    if (head.control()) {
      if (head.length > kMaxControlBytes || !head.final() ||
          opcode > MG_WEBSOCKET_OPCODE_PONG) {
        return {kCloseProtocolError, false};
      }
      std::string payload;
      if ((got = ReadPayload(source, head, &payload)) != Got::kAll) {
        return EndOf(got, /*inside_frame=*/true, outbox);
      }
      if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        return {AnswerToClose(payload), /*peer_closed=*/true};
      }
      if (opcode == MG_WEBSOCKET_OPCODE_PING &&
          !outbox.Push(MG_WEBSOCKET_OPCODE_PONG, std::move(payload))) {
        return {};
      }
      continue;
    }
    // Saturates rather than wraps for a length near 2^64.
    const std::uint64_t total =
        head.length > UINT64_MAX - message.size() ? UINT64_MAX : message.size() + head.length;
    if (const int refused = handlers.admit(opcode, total); refused != kKeepOpen) {
      return {refused, false, head.length};
    }
    // An unfragmented message is read in place, without a copy.
    std::string single;
    std::string& into = head.final() && message.empty() ? single : message;
    if ((got = ReadPayload(source, head, &into)) != Got::kAll) {
      return EndOf(got, /*inside_frame=*/true, outbox);
    }
    if (!head.final()) continue;
    const int status = handlers.receive(&into == &single ? std::move(single)
                                                         : std::exchange(message, std::string()));
    if (status != kKeepOpen) return {status, false};
  }
}

void AwaitPeerClose(int socket, std::uint64_t unread) {
  Source source(socket);
  source.EndAt(std::chrono::steady_clock::now() +
               std::chrono::milliseconds(close_wait_ms.load()));
  // The refused frame's payload comes first; read as frames, it would hide the peer's close.
  FrameHead rest;
  rest.length = unread;
  if (ReadPayload(source, rest, nullptr) != Got::kAll) return;
  while (true) {
    FrameHead head;
    if (ReadHead(source, head) != Got::kAll) return;
    if (ReadPayload(source, head, nullptr) != Got::kAll) return;
    if (head.opcode() == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return;
  }
}

int CloseOnAnyFrame(mg_connection*, int, char*, std::size_t, void*) { return 0; }

}  // namespace asr_service
