#pragma once

#include <string>

#include "service/served_model.h"

struct mg_connection;

namespace asr_service {

// Registers "/health$" and "/v1/models$".
void AddInfoRoutes(mg_context* context, HandlerContext* handler_context);

// Registers "/v1/audio/transcriptions$".
void AddTranscriptionRoute(mg_context* context, HandlerContext* handler_context);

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
