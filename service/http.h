#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/transcription_types.h"

struct mg_connection;

namespace omni_server {

// Largest request body a route reads: an hour of float32 audio at 16 kHz fits with room to spare.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;

// Thrown by ReadBody for a body larger than kMaxBodyBytes; nothing beyond the limit is kept.
class BodyTooLarge : public std::runtime_error {
 public:
  BodyTooLarge() : std::runtime_error("request body too large") {}
};

// Makes CivetWeb close the connection once the handler returns, without first reading what is
// left of the request body (by default it would wait for all of it, holding the thread). Every
// answer below does this; a handler that writes its own head calls it first.
void CloseAfterAnswer(mg_connection* connection);

// Writes a complete answer: status line, Content-Type application/json, Content-Length,
// "Connection: close", then the compact body. Throws before writing anything when the body is not
// valid UTF-8. Returns `status`.
int WriteJson(mg_connection* connection, int status, const nlohmann::ordered_json& body);

// 400 {"detail": detail}.
int BadRequest(mg_connection* connection, const std::string& detail);

// 413 {"detail":"request body too large"}.
int PayloadTooLarge(mg_connection* connection);

// The same head as WriteJson with a chosen reason phrase and content type, then `body`.
// Returns what mg_write returns for head and body, written together.
int WriteResponse(mg_connection* connection, int status, const std::string& reason,
                  const std::string& content_type, const std::string& body);

// The whole request body. Throws BodyTooLarge, without reading the body, when Content-Length
// announces more than kMaxBodyBytes, and as soon as more than that arrives otherwise.
std::string ReadBody(mg_connection* connection);

// The request method is exactly "POST".
bool IsPost(mg_connection* connection);

// The raw text after "?" of the request, or "" when there is none.
std::string QueryString(const mg_connection* connection);

// A copy of the named part's bytes, when the form has that part.
std::optional<std::string> Field(const qwen3_asr::Form& form, const std::string& name);

}  // namespace omni_server
