#include "service/routes.h"

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include "core/worker.h"
#include "service/http.h"

namespace asr_service {
namespace {

int HandleHealth(mg_connection* connection, void* data) {
  return Guarded(
      [&] {
        const auto& context = *static_cast<HandlerContext*>(data);
        const auto states = context.model->RequestStates(*context.worker);
        nlohmann::ordered_json request_states = nlohmann::ordered_json::object();
        for (const auto& [name, count] : states) request_states[name] = count;
        nlohmann::ordered_json body;
        body["status"] = "healthy";
        body["running"] = true;
        body["request_states"] = std::move(request_states);
        return omni_server::WriteJson(connection, 200, body);
      },
      [&] { return ServerError(connection, "Internal Server Error"); });
}

int HandleModels(mg_connection* connection, void* data) {
  return Guarded(
      [&] {
        const auto& context = *static_cast<HandlerContext*>(data);
        nlohmann::ordered_json model;
        model["id"] = context.model_name;
        model["object"] = "model";
        nlohmann::ordered_json body;
        body["object"] = "list";
        body["data"] = nlohmann::ordered_json::array({std::move(model)});
        return omni_server::WriteJson(connection, 200, body);
      },
      [&] { return ServerError(connection, "Internal Server Error"); });
}

}  // namespace

int ServerError(mg_connection* connection, const std::string& detail) {
  return omni_server::WriteJson(connection, 500, {{"detail", detail}});
}

void AddInfoRoutes(mg_context* context, HandlerContext* handler_context) {
  mg_set_request_handler(context, "/health$", HandleHealth, handler_context);
  mg_set_request_handler(context, "/v1/models$", HandleModels, handler_context);
}

}  // namespace asr_service
