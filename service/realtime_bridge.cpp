#include "service/realtime_bridge.h"

#include <civetweb.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>

#include "service/full_stack.h"
#include "service/http.h"
#include "service/limits.h"
#include "service/websocket_outbox.h"
#include "service/websocket_reader.h"

namespace asr_service {
namespace {

// What the bridge keeps for one websocket, from the accepted upgrade to the close.
struct SocketState {
  std::mutex mutex;  // guards `connection`, which the outbox's writer reads when it gives up
  std::shared_ptr<qwen3_asr::RealtimeConnection> connection;
  std::shared_ptr<WebsocketOutbox> outbox;
};

std::shared_ptr<qwen3_asr::RealtimeConnection> SessionOf(SocketState& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.connection;
}

SlotLimit& RealtimeSessions() {
  static SlotLimit sessions(kMaxRealtimeSessions);
  return sessions;
}

void LogLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

SocketState* StateOf(const mg_connection* connection) {
  return static_cast<SocketState*>(mg_get_user_connection_data(connection));
}

// Accepts the upgrade only while a session slot is free, so open websockets never take every
// request thread; a refusal is answered 503 before CivetWeb drops the connection.
int SocketConnect(const mg_connection* connection, void*) {
  try {
    if (!RealtimeSessions().TryAcquire()) {
      omni_server::WriteJson(const_cast<mg_connection*>(connection), 503,
                             {{"detail", "too many realtime sessions"}});
      return 1;
    }
    mg_set_user_connection_data(connection, new SocketState());
    return 0;
  } catch (...) {
    return 1;
  }
}

// Makes the socket's outbox and session; on failure the socket gets a close frame instead. When
// the outbox gives up on the peer, its writer closes the session, which also ends a `Handle` call
// that waits on the session while the socket's thread is inside it.
void MakeSession(SocketState& state, int socket, void* data) noexcept {
  try {
    state.outbox = std::make_shared<WebsocketOutbox>(socket, kMaxQueuedSendBytes, [&state] {
      if (auto session = SessionOf(state)) {
        session->Close();
      }
    });
    auto outbox = state.outbox;
    const auto& factory = *static_cast<const RealtimeFactory*>(data);
    auto session = factory(
        [outbox](const std::string& text) { return outbox->Push(MG_WEBSOCKET_OPCODE_TEXT, text); });
    std::lock_guard<std::mutex> lock(state.mutex);
    state.connection = std::move(session);
  } catch (const std::exception& e) {
    LogLine(std::string("realtime session failed: ") + typeid(e).name());
  } catch (...) {
    LogLine("realtime session failed");
  }
  // Without a session the socket gets a close frame, and none of its frames is read.
  try {
    if (state.connection == nullptr && state.outbox != nullptr) {
      state.outbox->Push(MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, std::string());
    }
  } catch (...) {
  }
}

// Thrown while parsing a message nested deeper than kMaxJsonDepth.
struct TooDeep {};

nlohmann::json ParseMessage(const std::string& message) {
  return nlohmann::json::parse(message,
                               [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                 if (depth > kMaxJsonDepth) throw TooDeep();
                                 return true;
                               });
}

int HandleMessage(SocketState& state, std::string message) {
  nlohmann::json event;
  try {
    event = ParseMessage(message);
  } catch (const TooDeep&) {
    state.connection->SendError("invalid_request_error", "invalid_json", "Events must be JSON.");
    return 1;
  } catch (const nlohmann::json::exception&) {
    state.connection->SendError("invalid_request_error", "invalid_json", "Events must be JSON.");
    return 1;
  }
  if (!event.is_object()) return 0;
  try {
    return state.connection->Handle(event) ? 1 : 0;
  } catch (const std::exception& e) {
    LogLine(std::string("realtime session failed: ") + typeid(e).name());
  } catch (...) {
    LogLine("realtime session failed");
  }
  return 0;
}

// The whole life of an open socket, on the connection's thread: frames are read here rather than
// by CivetWeb, which would hold each whole frame before any check.
void RunSocket(SocketState& state, mg_connection* connection, void* data) noexcept {
  // Refused (nothing is read or written) when the peer has left or the socket is ambiguous.
  const OwnedSocket owned = DuplicateConnectionSocket(connection);
  if (!owned) return;
  const int socket = owned.get();
  MakeSession(state, socket, data);
  try {
    if (state.connection != nullptr) {
      // A message longer than kMaxWebsocketMessageBytes closes the socket before any of its
      // bytes are read.
      ReadWebsocketMessages(
          socket, *state.outbox,
          {[](int, std::uint64_t bytes) {
             return bytes <= kMaxWebsocketMessageBytes ? kKeepOpen : kCloseTooBig;
           },
           [&](std::string message) {
             return HandleMessage(state, std::move(message)) != 0 ? kKeepOpen : kCloseNormal;
           }});
    }
  } catch (...) {
  }
  try {
    if (auto session = SessionOf(state)) session->Close();
    // Events queued before the close still go out, unless the peer stops reading.
    if (state.outbox != nullptr) state.outbox->Finish();
  } catch (...) {
  }
  ShutDownSocket(socket);
}

void SocketReady(mg_connection* connection, void* data) {
  SocketState* state = StateOf(connection);
  if (state == nullptr) return;
  RunOnFullStack([&] {
    RunSocket(*state, connection, data);
    return 0;
  });
}

void SocketClosed(const mg_connection* connection, void*) {
  SocketState* state = StateOf(connection);
  if (state == nullptr) return;
  mg_set_user_connection_data(connection, nullptr);
  delete state;
  RealtimeSessions().Release();
}

}  // namespace

void AddRealtimeHandler(mg_context* context, const RealtimeFactory& factory) {
  mg_set_websocket_handler(context, "/v1/realtime", SocketConnect, SocketReady, CloseOnAnyFrame,
                           SocketClosed, const_cast<RealtimeFactory*>(&factory));
}

}  // namespace asr_service
