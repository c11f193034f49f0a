#pragma once

#include <string>

#include "service/served_model.h"

struct mg_connection;

namespace asr_service {

// Registers "/health$" and "/v1/models$".
void AddInfoRoutes(mg_context* context, HandlerContext* handler_context);

// Registers "/v1/audio/transcriptions$".
void AddTranscriptionRoute(mg_context* context, HandlerContext* handler_context);

// Registers "/" for plain requests and for websocket upgrades, answering 404
// {"detail":"Not Found"}. Registered after every other route, so it only takes what no route
// claims: CivetWeb's own error pages overflow its small thread stacks in this build.
void AddFallbackRoutes(mg_context* context);

// CivetWeb's begin-request callback: refuses a websocket upgrade whose key is not 16 bytes in
// base64 or whose version is not 13 with 400 {"detail":"bad websocket upgrade"} (CivetWeb's own
// refusal overflows its thread stack, and a key it cannot take would fail the handshake after the
// route has accepted the upgrade); returns 0 for everything else.
int CheckRequest(mg_connection* connection);

// Runs a route's body; an exception of any kind becomes the route's failure answer, and a
// failure while answering is dropped, so no request can end the process.
template <typename Body, typename Failure>
int Guarded(Body&& body, Failure&& failure) noexcept {
  try {
    return body();
  } catch (...) {
  }
  try {
    return failure();
  } catch (...) {
  }
  return 500;
}

// 500 {"detail": detail}.
int ServerError(mg_connection* connection, const std::string& detail);

}  // namespace asr_service
