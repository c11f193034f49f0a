/*
 * Gives tests a blocking IPv4 TCP client and helpers for HTTP/1.1 exchanges with a local server.
 * TcpConnection wraps one socket, and Send loops until all bytes are out. Every receive call
 * builds on ReceiveSome, which polls with a timeout and sets ended_ once the peer closes or recv
 * fails. The looping readers stop at that first end or at their deadline. The free functions build
 * request strings, send them whole, in pieces or cut off, and parse what comes back into status,
 * head and body.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace test_support {

namespace {

sockaddr_in LoopbackAddress(const std::string& text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton returns 1 only for valid dotted IPv4 text, so any other result throws.
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + text);
  }
  return address;
}

}  // namespace

TcpConnection::TcpConnection(int port, int receive_buffer_bytes) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("cannot make a socket");
  // Small frames go out at once, as a client that writes a whole message at a time would see.
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Zero or less keeps the system's size; a small buffer makes the server's writes block sooner
  // once this side stops reading.
  if (receive_buffer_bytes > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof(receive_buffer_bytes));
  }
  sockaddr_in address = LoopbackAddress("127.0.0.1", port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

TcpConnection::TcpConnection(int port, const TcpEndpoints& endpoints) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("cannot make a socket");
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // SO_REUSEADDR lets a test bind the same local port again soon after an earlier connection from
  // it closed.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // An empty local address binds to any address, and a local_port of 0 lets the system pick one,
  // which local_port() can then report.
  sockaddr_in local = LoopbackAddress(endpoints.local.empty() ? "0.0.0.0" : endpoints.local,
                                      endpoints.local_port);
  sockaddr_in server = LoopbackAddress(endpoints.server, port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
    close(fd_);
    throw std::runtime_error("cannot connect to " + endpoints.server + ":" + std::to_string(port));
  }
}

int TcpConnection::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  // Returns 0 when the socket has no name, for example after Close has set fd_ to -1.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

TcpConnection::~TcpConnection() { Close(); }

bool TcpConnection::Send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE, so the test
    // process keeps running and Send returns false.
    const ssize_t count = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // An interrupted call is retried. Any other failure, or a zero count, returns false with only
    // part of the bytes sent.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

void TcpConnection::SetSendTimeout(std::chrono::milliseconds timeout) {
  timeval limit{};
  // 1500 ms becomes 1 s and 500000 us. Once set, a send blocked longer than this fails, so Send
  // returns false.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
}

std::string TcpConnection::ReceiveSome(std::chrono::milliseconds timeout, std::size_t max_bytes) {
  // After Close, or once the stream has ended, this returns no bytes at once, so callers can loop
  // on ended_.
  if (fd_ < 0 || ended_) return "";
  pollfd poll_fd{fd_, POLLIN, 0};
  // A timeout or a poll error returns empty without setting ended_; only recv marks the end.
  if (poll(&poll_fd, 1, static_cast<int>(timeout.count())) <= 0) return "";
  std::string bytes(max_bytes, '\0');
  const ssize_t count = recv(fd_, bytes.data(), bytes.size(), 0);
  // Zero is an orderly close by the peer; a negative count, such as after a reset, is treated the
  // same.
  if (count <= 0) {
    ended_ = true;
    return "";
  }
  bytes.resize(static_cast<std::size_t>(count));
  return bytes;
}

std::string TcpConnection::ReceiveExactly(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  // Stops at count bytes, at the deadline, or at the end of the stream, so it may return fewer
  // bytes. Each read asks only for what is missing, so no bytes past count are taken.
  while (bytes.size() < count && !ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    bytes += ReceiveSome(left, count - bytes.size());
  }
  return bytes;
}

std::string TcpConnection::ReceiveAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  // Reads until the peer closes or the deadline passes, so a server that keeps the connection open
  // costs the whole timeout.
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    bytes += ReceiveSome(left);
  }
  return bytes;
}

// True only once the stream has ended within the timeout; any data arriving meanwhile is read and
// thrown away.
bool TcpConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ReceiveSome(left);
  }
  return true;
}

void TcpConnection::Close(bool reset) {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close send a reset instead of an orderly end, discarding
  // unsent data.
  if (reset) {
    linger option{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  }
  close(fd_);
  fd_ = -1;
}

void TcpConnection::ShutDownSending() {
  // Half-closes: the peer reads end of stream, while this side can still receive the answer.
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void TcpConnection::Interrupt() {
  // Ends both directions while the descriptor stays open until Close, so any read on it sees the
  // end.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

std::string WithoutKeepAlives(std::string body) {
  while (body.rfind(":\n\n", 0) == 0) body.erase(0, 3);
  return body;
}

HttpResponse ParseHttpResponse(const std::string& raw) {
  HttpResponse response;
  const auto end = raw.find("\r\n\r\n");
  // Text without a complete head, or not starting with "HTTP/1.1 ", yields a default-constructed
  // response.
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return response;
  response.head = raw.substr(0, end + 4);
  response.body = raw.substr(end + 4);
  // The status is the three characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
  // The head keeps its blank line, and the body is everything after it.
  response.status = std::stoi(raw.substr(9, 3));
  return response;
}

HttpResponse HttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  TcpConnection connection(port);
  // The whole request goes out at once, and the answer is read until the server closes or the
  // timeout passes.
  connection.Send(request);
  return ParseHttpResponse(connection.ReceiveAll(timeout));
}

HttpResponse TrickledExchange(int port, const std::string& request, int pieces,
                              std::chrono::milliseconds pause, std::chrono::milliseconds timeout) {
  const std::size_t head = request.find("\r\n\r\n") + 4;
  TcpConnection connection(port);
  connection.Send(request.substr(0, head));
  // The piece size rounds up so at most `pieces` sends are needed. A 10-byte body in 3 pieces
  // gives 10/3 + 1 = 4, so sends of 4, 4 and 2 bytes, each after a pause.
  const std::size_t piece = (request.size() - head) / static_cast<std::size_t>(pieces) + 1;
  for (std::size_t at = head; at < request.size(); at += piece) {
    std::this_thread::sleep_for(pause);
    // Stops sending once the server has closed or reset, then still reads whatever it answered.
    if (!connection.Send(request.substr(at, piece))) break;
  }
  return ParseHttpResponse(connection.ReceiveAll(timeout));
}

std::vector<std::unique_ptr<TcpConnection>> IncompleteRequests(int port, int count) {
  std::vector<std::unique_ptr<TcpConnection>> connections;
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<TcpConnection>(port));
    // Cycles through three kinds of connection: a request line with no end of head, a head cut off
    // mid-header, and one that sends nothing. All stay open while the returned objects live.
    if (i % 3 == 0) connections.back()->Send("GET /health HTTP/1.1\r\n");
    if (i % 3 == 1)
      connections.back()->Send("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nCont");
  }
  return connections;
}

void ExpectAnswerWithinASecond(int port, const std::string& path) {
  SCOPED_TRACE(path);
  const auto asked = std::chrono::steady_clock::now();
  // The 5 s timeout only bounds a hung server; the check that counts is that connecting, sending
  // and reading to close take under a second.
  const auto answer = HttpExchange(port, HttpRequest("GET", path), std::chrono::seconds(5));
  EXPECT_EQ(answer.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

std::string HttpRequest(const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& headers,
                        const std::string& body) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // Content-Length is added for any body and for every POST, so an empty POST sends 0. A length
  // given in headers is not checked against it.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return request + "\r\n" + body;
}

std::string MultipartBody(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    // Each part opens with the boundary line and a Content-Disposition naming it; a filename marks
    // it as a file part.
    body += std::string("--") + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" +
            part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n\r\n" + part.value + "\r\n";
  }
  // The closing boundary is the only one that ends with "--".
  return body + "--" + kFormBoundary + "--\r\n";
}

std::string MultipartRequest(const std::string& path, const std::vector<FormPart>& parts) {
  return HttpRequest(
      "POST", path,
      {{"Content-Type", std::string("multipart/form-data; boundary=") + kFormBoundary}},
      MultipartBody(parts));
}

}  // namespace test_support
