#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/transcription_types.h"
#include "service/limits.h"

struct mg_connection;

namespace omni_server {

// Largest request body a route reads: an hour of float32 audio at 16 kHz fits with room to spare.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;

// How long a body announced by Content-Length may go without a byte before ReadBody stops
// waiting for the rest. The request head has a far shorter deadline (the server's request
// timeout), so idle connections cannot hold request threads for long.
inline constexpr std::chrono::seconds kBodyIdleTimeout{60};

// Thrown by ReadBody for a body larger than kMaxBodyBytes; nothing beyond the limit is kept.
class BodyTooLarge : public std::runtime_error {
 public:
  BodyTooLarge() : std::runtime_error("request body too large") {}
};

// Thrown when an upload's bytes would take the uploads past their memory limit
// (asr_service::UploadMemory); the request is answered as a busy server.
class UploadMemoryFull : public std::runtime_error {
 public:
  UploadMemoryFull() : std::runtime_error("upload memory limit reached") {}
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

// 503 {"detail":"server busy"}: every slot of the route, or the upload memory, is taken.
int ServerBusy(mg_connection* connection);

// The same head as WriteJson with a chosen reason phrase and content type, then `body`.
// Returns what mg_write returns for head and body, written together.
int WriteResponse(mg_connection* connection, int status, const std::string& reason,
                  const std::string& content_type, const std::string& body);

// The whole request body, each block counted in `memory` before it is kept. Throws BodyTooLarge,
// without reading the body, when Content-Length announces more than kMaxBodyBytes, and as soon as
// more than that arrives otherwise; throws UploadMemoryFull when `memory` cannot grow by a block.
// A body with a Content-Length may pause up to kBodyIdleTimeout between bytes; one that stops for
// longer, or whose client goes away, is returned as far as it came. A client that waits for
// "100 Continue" gets it just before the body is read, unless the announced length passes the
// upload memory still free: UploadMemoryFull then comes before the body is asked for.
std::string ReadBody(mg_connection* connection, asr_service::LimitHold& memory);

// ReadBody with its refusals answered: 413 for a body too large, 503 "server busy" when the upload
// memory is full. No body once answered, and `status` then holds the answer's status.
std::optional<std::string> ReadUploadBody(mg_connection* connection, asr_service::LimitHold& memory,
                                          int& status);

// The samples of an uploaded WAV file (qwen3_asr::DecodeWav, whose exceptions pass through). The
// most its samples can take, two float32 bytes per file byte, is counted in `memory` before
// decoding and cut to their real size after; throws UploadMemoryFull when `memory` cannot grow.
std::vector<float> DecodeUpload(std::string_view file, asr_service::LimitHold& memory);

// Frees the body a form was read from, and gives its bytes back to `memory`.
void ReleaseBody(std::string& body, asr_service::LimitHold& memory);

// The request method is exactly "POST".
bool IsPost(mg_connection* connection);

// The raw text after "?" of the request, or "" when there is none.
std::string QueryString(const mg_connection* connection);

// A copy of the named part's bytes, when the form has that part.
std::optional<std::string> Field(const qwen3_asr::Form& form, const std::string& name);

}  // namespace omni_server
