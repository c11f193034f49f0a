#include "service/websocket_stream.h"

#include <civetweb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <typeinfo>
#include <utility>

#include "service/full_stack.h"
#include "service/http.h"
#include "service/websocket_outbox.h"
#include "service/websocket_reader.h"

namespace asr_service {
namespace {

// The life of one websocket, from the accepted upgrade to CivetWeb's close handler.
class WebsocketStream {
 public:
  WebsocketStream(const WebsocketRoute& route, std::unique_ptr<WebsocketProtocol> protocol,
                  LimitHold slot, OwnedSocket socket)
      : route_(route),
        slot_(std::move(slot)),
        protocol_(std::move(protocol)),
        socket_(std::move(socket)) {}

  // The ready handler: the whole stream, on the connection's thread.
  void Run() noexcept;

 private:
  // Reads the stream until it ends: the status of the close frame that answers the end (kKeepOpen
  // when none can be sent), whether the peer's close has arrived, and what is left of a refused
  // frame.
  WebsocketEnd Serve() noexcept;
  // The route's failure line for the exception being handled.
  void LogFailure() const noexcept;

  const WebsocketRoute& route_;
  LimitHold slot_;
  const std::unique_ptr<WebsocketProtocol> protocol_;
  OwnedSocket socket_;
  std::unique_ptr<WebsocketOutbox> outbox_;
};

// `failure_line`, ": " and the type name of the exception being handled, on standard error.
void LogFailure(const std::string& failure_line) noexcept {
  try {
    std::string line = failure_line;
    try {
      throw;
    } catch (const std::exception& error) {
      line += std::string(": ") + typeid(error).name();
    } catch (...) {
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
}

void WebsocketStream::LogFailure() const noexcept { asr_service::LogFailure(route_.failure_line); }

WebsocketEnd WebsocketStream::Serve() noexcept {
  try {
    outbox_ = std::make_unique<WebsocketOutbox>(socket_.get(), kMaxQueuedSendBytes, [this] {
      try {
        protocol_->Abandon();
      } catch (...) {
        LogFailure();
      }
    });
  } catch (...) {
    LogFailure();
    return {};
  }
  WebsocketEnd end{kCloseServerError};
  try {
    protocol_->Open(*outbox_, socket_.get());
    end = ReadWebsocketMessages(
        socket_.get(), *outbox_,
        {[this](int opcode, std::uint64_t bytes) { return protocol_->Admit(opcode, bytes); },
         [this](std::string message) { return protocol_->Receive(std::move(message)); }});
  } catch (...) {
    LogFailure();
  }
  try {
    protocol_->Close();
  } catch (...) {
    LogFailure();
  }
  return end;
}

void WebsocketStream::Run() noexcept {
  // Connect refuses an upgrade without a socket of its own.
  if (!socket_) return;
  const WebsocketEnd end = Serve();
  if (outbox_ != nullptr) {
    try {
      // The close frame follows what is queued; the peer then has a moment to answer it.
      const int status = end.status;
      const char payload[2] = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
      if (status != kKeepOpen &&
          outbox_->Push(MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, std::string(payload, 2)) &&
          !end.peer_closed) {
        AwaitPeerClose(socket_.get(), end.unread);
      }
    } catch (...) {
    }
    try {
      // What is queued still goes out, unless the peer stops reading.
      outbox_->Finish();
    } catch (...) {
    }
  }
  // Free before the peer sees the end: a client that opens a new stream once this one has
  // closed finds the slot free.
  slot_.Shrink(1);
  ShutDownSocket(socket_.get());
  outbox_.reset();
  socket_ = OwnedSocket();
}

WebsocketStream* StreamOf(const mg_connection* connection) {
  return static_cast<WebsocketStream*>(mg_get_user_connection_data(connection));
}

// The stream's own duplicate of the connection's socket, or none; `ambiguous` tells whether
// another connection matched it as well or may have (logged).
OwnedSocket FindSocket(const WebsocketRoute& route, const mg_connection* connection,
                       bool& ambiguous) noexcept {
  try {
    OwnedSocket socket = DuplicateConnectionSocket(connection, &ambiguous);
    if (ambiguous) {
      static constexpr char kLine[] =
          "websocket refused: another connection has or may have the same server port and peer\n";
      std::fwrite(kLine, 1, sizeof(kLine) - 1, stderr);
    }
    // Frames leave as soon as they are written: a burst of events (an error and the close frame
    // after it) never waits for the peer's delayed acknowledgement of the frame before.
    const int one = 1;
    if (socket) setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return socket;
  } catch (...) {
    LogFailure(route.failure_line);
  }
  return OwnedSocket();
}

// Accepts the upgrade when the route makes a protocol, a slot is free and the connection's socket
// is found; a full route answers 503, and so does a connection whose socket cannot be told from
// another's. The socket is claimed here, before the 101 lets the peer open another connection
// that could match it too.
int Connect(const mg_connection* connection, void* data) noexcept {
  const auto& route = *static_cast<const WebsocketRoute*>(data);
  try {
    std::unique_ptr<WebsocketProtocol> protocol = route.make(connection);
    if (protocol == nullptr) return 1;
    LimitHold slot(*route.slots);
    if (!slot.Grow(1)) {
      omni_server::WriteJson(const_cast<mg_connection*>(connection), 503,
                             {{"detail", route.busy_detail}});
      return 1;
    }
    bool ambiguous = false;
    OwnedSocket socket = FindSocket(route, connection, ambiguous);
    if (!socket) {
      if (ambiguous) {
        omni_server::WriteJson(
            const_cast<mg_connection*>(connection), 503,
            {{"detail", "another connection has or may have the same client address and port"}});
      } else {
        omni_server::ServerBusy(const_cast<mg_connection*>(connection));
      }
      return 1;
    }
    mg_set_user_connection_data(
        connection,
        new WebsocketStream(route, std::move(protocol), std::move(slot), std::move(socket)));
    return 0;
  } catch (...) {
    return 1;
  }
}

// Runs the stream on a full-size stack (CivetWeb's request threads have small ones).
void Ready(mg_connection* connection, void*) {
  WebsocketStream* stream = StreamOf(connection);
  if (stream == nullptr) return;
  RunOnFullStack([&] {
    stream->Run();
    return 0;
  });
}

// Gives the slot back, and whatever else the stream still holds.
void Closed(const mg_connection* connection, void*) {
  WebsocketStream* stream = StreamOf(connection);
  if (stream == nullptr) return;
  mg_set_user_connection_data(connection, nullptr);
  delete stream;
}

}  // namespace

int SendStreamError(WebsocketOutbox& outbox, const std::string& message, int status) {
  nlohmann::ordered_json body;
  body["error"] = message;
  outbox.Push(MG_WEBSOCKET_OPCODE_TEXT, body.dump());
  return status;
}

void AddWebsocketRoute(mg_context* context, const std::string& path, WebsocketRoute route) {
  static std::mutex mutex;
  static std::list<WebsocketRoute> routes;
  const WebsocketRoute* kept = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    kept = &routes.emplace_back(std::move(route));
  }
  mg_set_websocket_handler(context, path.c_str(), Connect, Ready, CloseOnAnyFrame, Closed,
                           const_cast<WebsocketRoute*>(kept));
}

}  // namespace asr_service
