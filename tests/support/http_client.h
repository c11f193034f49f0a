#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Where a connection goes and where it comes from: loopback addresses in dotted form; an empty
// local address (and port 0) leaves the choice to the system.
struct TcpEndpoints {
  std::string server = "127.0.0.1";
  std::string local;
  int local_port = 0;
};

// A plain TCP connection to a loopback address for talking to a server byte by byte.
class TcpConnection {
 public:
  // Connects to 127.0.0.1:port; `receive_buffer_bytes` > 0 shrinks the socket's receive buffer
  // (set before connecting, so a peer that stops reading is felt quickly).
  explicit TcpConnection(int port, int receive_buffer_bytes = 0);
  // Connects to `endpoints.server`:port from the given local address and port, which other
  // connections may share (SO_REUSEADDR), as long as they go to another server address.
  TcpConnection(int port, const TcpEndpoints& endpoints);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Sends all bytes; false when the peer is gone (or, after SetSendTimeout, stops taking them).
  bool Send(std::string_view bytes);
  // Makes every later Send give up once the peer has taken nothing for `timeout`.
  void SetSendTimeout(std::chrono::milliseconds timeout);
  // Up to `max_bytes` that arrive within `timeout`; empty at the end of the stream or timeout.
  std::string ReceiveSome(std::chrono::milliseconds timeout, std::size_t max_bytes = 65536);
  // Exactly `count` bytes, or fewer when the stream ends or `timeout` passes first.
  std::string ReceiveExactly(std::size_t count, std::chrono::milliseconds timeout);
  // Everything until the server closes the connection (or `timeout` passes).
  std::string ReceiveAll(std::chrono::milliseconds timeout);
  // The server closed the connection (end of stream or reset) within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout);
  // Closes at once; with `reset` the close is abortive (RST instead of FIN).
  void Close(bool reset = false);
  // Ends sending only (a TCP half-close): the server reads the end of the stream, and what it
  // sends still arrives.
  void ShutDownSending();
  // Ends sending and receiving without closing, so a Send or receive blocked on another thread
  // returns; Close still follows.
  void Interrupt();
  bool ended() const { return ended_; }
  // The port this end of the connection is bound to.
  int local_port() const;

 private:
  int fd_ = -1;
  bool ended_ = false;
};

struct HttpResponse {
  int status = 0;
  std::string head;  // status line and headers, up to and including the empty line
  std::string body;
};

// A streamed (Server-Sent-Events) body without the keep-alive comments before its first event.
std::string WithoutKeepAlives(std::string body);

// Splits a complete response read until close; status 0 when there is no head.
HttpResponse ParseHttpResponse(const std::string& raw);

// One request sent on a fresh connection, the answer read until the server closes it.
HttpResponse HttpExchange(int port, const std::string& request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// `request` sent on a fresh connection as its head, then its body in `pieces` parts with `pause`
// before each; the answer read until the server closes the connection.
HttpResponse TrickledExchange(int port, const std::string& request, int pieces,
                              std::chrono::milliseconds pause,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// `count` connections that never complete a request: one in three sends a request line only, one
// a head that stops in the middle of a header, one nothing at all.
std::vector<std::unique_ptr<TcpConnection>> IncompleteRequests(int port, int count);

// `path` of a GET answers 200 within a second, counted from the connect (gtest expectations).
void ExpectAnswerWithinASecond(int port, const std::string& path);

// A request with Host and, when `body` is not empty or the method is POST, Content-Length.
std::string HttpRequest(const std::string& method, const std::string& path,
                        const std::map<std::string, std::string>& headers = {},
                        const std::string& body = "");

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string value;
  std::optional<std::string> filename;
};

inline constexpr char kFormBoundary[] = "tavu-test-boundary-7f3a";

// A multipart/form-data body with kFormBoundary.
std::string MultipartBody(const std::vector<FormPart>& parts);

// A POST of a multipart body to `path`.
std::string MultipartRequest(const std::string& path, const std::vector<FormPart>& parts);

}  // namespace test_support
