#include "service/realtime_bridge.h"

#include <cstdio>
#include <string>
#include <typeinfo>

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include "service/full_stack.h"
#include "service/http.h"
#include "service/limits.h"
#include "service/websocket_outbox.h"

namespace asr_service {
namespace {

constexpr int kOpcodeMask = 0x0F;
constexpr int kFinalFragment = 0x80;

// What the bridge keeps for one websocket, from the accepted upgrade to the close.
struct SocketState {
  std::shared_ptr<qwen3_asr::RealtimeConnection> connection;
  std::shared_ptr<WebsocketOutbox> outbox;
  std::string pending;  // the message being assembled; empty between messages
};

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

// Makes the socket's outbox and session; on failure the socket gets a close frame instead.
void MakeSession(SocketState& state, mg_connection* connection, void* data) noexcept {
  try {
    state.outbox = std::make_shared<WebsocketOutbox>(connection, kMaxQueuedSendBytes);
    auto outbox = state.outbox;
    const auto& factory = *static_cast<const RealtimeFactory*>(data);
    state.connection = factory(
        [outbox](const std::string& text) { return outbox->Push(MG_WEBSOCKET_OPCODE_TEXT, text); });
  } catch (const std::exception& e) {
    LogLine(std::string("realtime session failed: ") + typeid(e).name());
  } catch (...) {
    LogLine("realtime session failed");
  }
  // Without a session the socket is closed: the peer answers the close frame, and any data
  // frame finds no session.
  try {
    if (state.connection == nullptr && state.outbox != nullptr) {
      state.outbox->Push(MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, std::string());
    }
  } catch (...) {
  }
}

void SocketReady(mg_connection* connection, void* data) {
  SocketState* state = StateOf(connection);
  if (state == nullptr) return;
  RunOnFullStack([&] {
    MakeSession(*state, connection, data);
    return 0;
  });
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

int ReceiveFrame(mg_connection* connection, int header, char* payload, size_t length) noexcept {
  try {
    SocketState* state = StateOf(connection);
    const int opcode = header & kOpcodeMask;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE || state == nullptr ||
        state->connection == nullptr || state->outbox->failed()) {
      return 0;
    }
    if (opcode == MG_WEBSOCKET_OPCODE_PONG) return 1;
    if (opcode == MG_WEBSOCKET_OPCODE_PING) {
      return state->outbox->Push(MG_WEBSOCKET_OPCODE_PONG, std::string(payload, length)) ? 1 : 0;
    }
    if (state->pending.size() + length > kMaxWebsocketMessageBytes) return 0;
    state->pending.append(payload, length);
    if ((header & kFinalFragment) == 0) return 1;
    std::string message = std::move(state->pending);
    state->pending.clear();
    return HandleMessage(*state, std::move(message));
  } catch (...) {
    return 0;
  }
}

int SocketData(mg_connection* connection, int header, char* payload, size_t length, void*) {
  return RunOnFullStack([&] { return ReceiveFrame(connection, header, payload, length); });
}

void SocketClosed(const mg_connection* connection, void*) {
  SocketState* state = StateOf(connection);
  if (state == nullptr) return;
  try {
    if (state->connection != nullptr) state->connection->Close();
    // Events queued before the close still go out; after this the connection is not touched.
    if (state->outbox != nullptr) state->outbox->Finish();
  } catch (...) {
  }
  mg_set_user_connection_data(connection, nullptr);
  delete state;
  RealtimeSessions().Release();
}

}  // namespace

void AddRealtimeHandler(mg_context* context, const RealtimeFactory& factory) {
  mg_set_websocket_handler(context, "/v1/realtime", SocketConnect, SocketReady, SocketData,
                           SocketClosed, const_cast<RealtimeFactory*>(&factory));
}

}  // namespace asr_service
