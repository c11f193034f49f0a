/*
 * Serves the frame's small JSON routes and screens websocket handshakes. "/health" and
 * "/v1/models" read the HandlerContext passed at registration, and any path or upgrade no other
 * route claims gets a 404 body. CheckRequest runs before routing and refuses malformed upgrades.
 * Each handler runs its body through Guarded, so an exception becomes a fixed error answer instead
 * of leaving the handler.
 */
#include "service/routes.h"

#include <civetweb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/worker.h"
#include "service/full_stack.h"
#include "service/http.h"

namespace asr_service {
namespace {

int HandleHealth(mg_connection* connection, void* data) {
  return RunOnFullStack([&] {
    return Guarded(
        [&] {
          const auto& context = *static_cast<HandlerContext*>(data);
          // The model chooses the counters. They arrive in a std::map, so they are written in name
          // order.
          const auto states = context.model->RequestStates(*context.worker);
          // Starts as an empty object, so a model with no counters reports {} rather than null.
          nlohmann::ordered_json request_states = nlohmann::ordered_json::object();
          for (const auto& [name, count] : states) request_states[name] = count;
          // ordered_json keeps insertion order, so the keys always read status, running,
          // request_states.
          nlohmann::ordered_json body;
          body["status"] = "healthy";
          body["running"] = true;
          body["request_states"] = std::move(request_states);
          return omni_server::WriteJson(connection, 200, body);
        },
        [&] { return ServerError(connection, "Internal Server Error"); });
  });
}

int HandleModels(mg_connection* connection, void* data) {
  return RunOnFullStack([&] {
    return Guarded(
        [&] {
          const auto& context = *static_cast<HandlerContext*>(data);
          nlohmann::ordered_json model;
          model["id"] = context.model_name;
          model["object"] = "model";
          nlohmann::ordered_json body;
          body["object"] = "list";
          // A one-element list: the single loaded model, under the name the server was started
          // with.
          body["data"] = nlohmann::ordered_json::array({std::move(model)});
          return omni_server::WriteJson(connection, 200, body);
        },
        [&] { return ServerError(connection, "Internal Server Error"); });
  });
}

int HandleUnknown(mg_connection* connection, void*) {
  // If writing the 404 itself throws, the status 404 is still returned, with no body sent.
  return Guarded(
      [&] {
        return omni_server::WriteJson(connection, 404, {{"detail", "Not Found"}});
      },
      [] { return 404; });
}

int RefuseUnknownUpgrade(const mg_connection* connection, void* data) {
  // Returning 1 makes CivetWeb close the connection instead of finishing the upgrade.
  HandleUnknown(const_cast<mg_connection*>(connection), data);
  return 1;
}

bool ContainsWord(const char* header, const char* word) {
  if (header == nullptr) return false;
  std::string text = header;
  // Lowered so any letter case matches. The test is a substring search, so "keep-alive, Upgrade"
  // passes.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(word) != std::string::npos;
}

// A key as RFC 6455 has clients send it: 16 bytes in base64, 24 characters with their padding.
// CivetWeb would fail the handshake of a long one after the route has accepted the upgrade.
bool IsWebsocketKey(const char* key) {
  // 16 bytes are 128 bits: 21 full characters plus 2 bits in a 22nd, padded with "==" to 24.
  if (key == nullptr || std::strlen(key) != 24 || key[22] != '=' || key[23] != '=') return false;
  return std::all_of(key, key + 22, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

}  // namespace

int CheckRequest(mg_connection* connection) {
  return Guarded(
      [&] {
        // The same test CivetWeb makes before it treats a request as a websocket upgrade.
        if (!ContainsWord(mg_get_header(connection, "Upgrade"), "websocket") ||
            !ContainsWord(mg_get_header(connection, "Connection"), "upgrade")) {
          // Not an upgrade, so returning 0 lets CivetWeb handle the request normally.
          return 0;
        }
        const char* key = mg_get_header(connection, "Sec-WebSocket-Key");
        const char* version = mg_get_header(connection, "Sec-WebSocket-Version");
        if (IsWebsocketKey(key) && version != nullptr && std::strcmp(version, "13") == 0) {
          return 0;
        }
        return omni_server::BadRequest(connection, "bad websocket upgrade");
      },
      [] { return 400; });
}

void AddFallbackRoutes(mg_context* context) {
  // "/" is a prefix pattern, so it matches every path.
  mg_set_request_handler(context, "/", HandleUnknown, nullptr);
  mg_set_websocket_handler(context, "/", RefuseUnknownUpgrade, nullptr, nullptr, nullptr, nullptr);
}

int ServerError(mg_connection* connection, const std::string& detail) {
  return omni_server::WriteJson(connection, 500, {{"detail", detail}});
}

void AddInfoRoutes(mg_context* context, HandlerContext* handler_context) {
  mg_set_request_handler(context, "/health$", HandleHealth, handler_context);
  mg_set_request_handler(context, "/v1/models$", HandleModels, handler_context);
}

}  // namespace asr_service
