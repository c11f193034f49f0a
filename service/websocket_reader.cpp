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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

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

bool Matches(int socket, const mg_request_info& info) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof(local);
  socklen_t peer_size = sizeof(peer);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return false;
  }
  int local_port = 0;
  int peer_port = 0;
  std::string local_text;
  std::string peer_text;
  return Describe(local, &local_port, &local_text) && Describe(peer, &peer_port, &peer_text) &&
         local_port == info.server_port && peer_port == info.remote_port &&
         peer_text == info.remote_addr;
}

// Fills `out` with exactly `size` bytes; false when the peer left or the socket was shut down.
bool ReadExactly(int socket, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t count = recv(socket, out, size, 0);
    if (count > 0) {
      out += count;
      size -= static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd wait{socket, POLLIN, 0};
    if (poll(&wait, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

std::uint64_t BigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Reads frames until the peer leaves, the socket is shut down, `admit` refuses a frame's head
// (its payload is then never read) or `receive` returns false for a whole, unmasked frame.
template <typename Admit, typename Receive>
void ReadFrames(int socket, const Admit& admit, const Receive& receive) {
  while (true) {
    unsigned char head[14];
    if (!ReadExactly(socket, reinterpret_cast<char*>(head), 2)) return;
    const int header = head[0];
    const bool masked = (head[1] & 0x80) != 0;
    std::uint64_t length = head[1] & 0x7F;
    if (length == 126) {
      if (!ReadExactly(socket, reinterpret_cast<char*>(head + 2), 2)) return;
      length = BigEndian(head + 2, 2);
    } else if (length == 127) {
      if (!ReadExactly(socket, reinterpret_cast<char*>(head + 2), 8)) return;
      length = BigEndian(head + 2, 8);
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked && !ReadExactly(socket, reinterpret_cast<char*>(mask), 4)) return;
    if (!admit(header, length)) return;

    std::string payload;
    // Address space only: pages are touched as the bytes arrive.
    payload.reserve(static_cast<std::size_t>(length));
    while (payload.size() < length) {
      const std::size_t offset = payload.size();
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, kReadPieceBytes));
      payload.resize(offset + piece);
      if (!ReadExactly(socket, payload.data() + offset, piece)) return;
      for (std::size_t i = offset; i < payload.size(); ++i) payload[i] ^= mask[i & 3];
    }
    if (!receive(header, payload)) return;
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

OwnedSocket DuplicateConnectionSocket(const mg_connection* connection) {
  const mg_request_info* info = mg_get_request_info(connection);
  if (info == nullptr) return OwnedSocket();
  // Looking and claiming are one step, so two streams never take the same socket.
  std::lock_guard<std::mutex> lock(claims_mutex);
  DIR* descriptors = opendir("/proc/self/fd");
  if (descriptors == nullptr) return OwnedSocket();
  // The connection's own socket stays open while its handler runs, so it is always among the
  // matches; any other unclaimed match makes the choice ambiguous.
  int found = -1;
  std::uint64_t found_inode = 0;
  int matches = 0;
  while (const dirent* entry = readdir(descriptors)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int socket = std::atoi(entry->d_name);
    struct stat status {};
    if (socket == dirfd(descriptors) || !Matches(socket, *info) || fstat(socket, &status) != 0 ||
        claims.count(status.st_ino) != 0) {
      continue;
    }
    found = socket;
    found_inode = status.st_ino;
    ++matches;
  }
  closedir(descriptors);
  if (matches > 1) {
    static constexpr char kLine[] =
        "websocket refused: another connection has the same server port and peer\n";
    std::fwrite(kLine, 1, sizeof(kLine) - 1, stderr);
    return OwnedSocket();
  }
  if (matches == 0) return OwnedSocket();
  const int duplicate = fcntl(found, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return OwnedSocket();
  claims.insert(found_inode);
  return OwnedSocket(duplicate, found_inode);
}

void ShutDownSocket(int socket) {
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

void ReadWebsocketMessages(int socket, WebsocketOutbox& outbox, std::size_t max_control_bytes,
                           const WebsocketHandlers& handlers) {
  std::string message;  // the fragments of the message being received
  ReadFrames(
      socket,
      [&](int header, std::uint64_t length) {
        if (outbox.failed()) return false;
        const int opcode = header & kOpcodeMask;
        if (opcode >= MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return length <= max_control_bytes;
        // Saturates rather than wraps for a length near 2^64.
        const std::uint64_t total =
            length > UINT64_MAX - message.size() ? UINT64_MAX : message.size() + length;
        return handlers.admit(opcode, total);
      },
      [&](int header, std::string& payload) {
        const int opcode = header & kOpcodeMask;
        if (opcode == MG_WEBSOCKET_OPCODE_PONG) return true;
        if (opcode == MG_WEBSOCKET_OPCODE_PING) {
          return outbox.Push(MG_WEBSOCKET_OPCODE_PONG, std::move(payload));
        }
        // A close frame, or a control opcode this protocol does not define.
        if (opcode >= MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return false;
        const bool final = (header & kFinalFragment) != 0;
        // An unfragmented message is handed on without a copy.
        if (final && message.empty()) return handlers.receive(std::move(payload));
        message += payload;
        if (!final) return true;
        return handlers.receive(std::exchange(message, std::string()));
      });
}

int CloseOnAnyFrame(mg_connection*, int, char*, std::size_t, void*) { return 0; }

}  // namespace asr_service
