#include "service/http.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include <civetweb.h>

#include "core/text.h"
#include "core/wav.h"

namespace omni_server {
namespace {

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

// Head and body in one write. The head is put together without printf: with the printf hooks
// that libquadmath installs, every printf call takes a slow path deep enough to threaten
// CivetWeb's small thread stacks.
int WriteAnswer(mg_connection* connection, int status, const std::string& reason,
                const std::string& content_type, const std::string& body) {
  CloseAfterAnswer(connection);
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return mg_write(connection, answer.data(), answer.size());
}

// Whether the client asked to "Expect: 100-continue" on an HTTP/1.1 request: it then waits for
// "100 Continue" before it sends the body (curl, for a second, on bodies over 1 MB).
bool ExpectsContinue(const mg_connection* connection) {
  const mg_request_info* info = mg_get_request_info(connection);
  const char* expect = mg_get_header(connection, "Expect");
  if (info == nullptr || info->http_version == nullptr || expect == nullptr ||
      std::strcmp(info->http_version, "1.1") != 0) {
    return false;
  }
  return strcasecmp(qwen3_asr::Strip(expect).c_str(), "100-continue") == 0;
}

// Answers a client that waits for "100 Continue" before its body: with it, or, when the body
// cannot be taken whatever it holds (its announced length passes the upload memory still free),
// by throwing UploadMemoryFull so that the client gets the refusal without sending the body. Called
// just before the body is read; a body refused by its announced length alone never gets here.
void AnswerExpectation(mg_connection* connection, long long announced,
                       const asr_service::LimitHold& memory) {
  if (!ExpectsContinue(connection)) return;
  if (announced > 0 && !memory.CouldGrow(announced)) throw UploadMemoryFull();
  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  mg_write(connection, kContinue, sizeof(kContinue) - 1);
}

}  // namespace

void CloseAfterAnswer(mg_connection* connection) { mg_disable_connection_keep_alive(connection); }

int WriteJson(mg_connection* connection, int status, const nlohmann::ordered_json& body) {
  WriteAnswer(connection, status, ReasonPhrase(status), "application/json", body.dump());
  return status;
}

int BadRequest(mg_connection* connection, const std::string& detail) {
  return WriteJson(connection, 400, {{"detail", detail}});
}

int PayloadTooLarge(mg_connection* connection) {
  return WriteJson(connection, 413, {{"detail", "request body too large"}});
}

int WriteResponse(mg_connection* connection, int status, const std::string& reason,
                  const std::string& content_type, const std::string& body) {
  return WriteAnswer(connection, status, reason, content_type, body);
}

int ServerBusy(mg_connection* connection) {
  return WriteJson(connection, 503, {{"detail", "server busy"}});
}

std::string ReadBody(mg_connection* connection, asr_service::LimitHold& memory) {
  const mg_request_info* info = mg_get_request_info(connection);
  // A negative length means none was announced (a chunked body); the read loop then enforces
  // the limit as the bytes arrive.
  const long long announced = info != nullptr ? info->content_length : -1;
  if (announced > 0 && static_cast<unsigned long long>(announced) > kMaxBodyBytes) {
    throw BodyTooLarge();
  }
  AnswerExpectation(connection, announced, memory);
  std::string body;
  // Reserved address space only: pages are used, and counted, as the bytes arrive.
  if (announced > 0) body.reserve(static_cast<std::size_t>(announced));
  std::vector<char> buffer(65536);
  auto last_byte = std::chrono::steady_clock::now();
  while (true) {
    const int count = mg_read(connection, buffer.data(), buffer.size());
    if (count < 0) break;
    if (count == 0) {
      // Nothing within the server's request timeout: either the body is complete, or the client
      // is slow and may stay silent up to kBodyIdleTimeout. A chunked body cannot be waited for:
      // CivetWeb ends it on its first silence.
      if (announced <= 0 || body.size() >= static_cast<std::size_t>(announced)) break;
      if (std::chrono::steady_clock::now() - last_byte >= kBodyIdleTimeout) break;
      continue;
    }
    if (body.size() + static_cast<std::size_t>(count) > kMaxBodyBytes) throw BodyTooLarge();
    if (!memory.Grow(count)) throw UploadMemoryFull();
    body.append(buffer.data(), static_cast<std::size_t>(count));
    last_byte = std::chrono::steady_clock::now();
  }
  return body;
}

std::optional<std::string> ReadUploadBody(mg_connection* connection, asr_service::LimitHold& memory,
                                          int& status) {
  try {
    return ReadBody(connection, memory);
  } catch (const BodyTooLarge&) {
    status = PayloadTooLarge(connection);
  } catch (const UploadMemoryFull&) {
    status = ServerBusy(connection);
  }
  return std::nullopt;
}

std::vector<float> DecodeUpload(std::string_view file, asr_service::LimitHold& memory) {
  const auto most = static_cast<std::int64_t>(2 * file.size());
  if (!memory.Grow(most)) throw UploadMemoryFull();
  std::vector<float> samples = qwen3_asr::DecodeWav(file);
  const auto used = static_cast<std::int64_t>(samples.size() * sizeof(float));
  if (used < most) memory.Shrink(most - used);
  return samples;
}

void ReleaseBody(std::string& body, asr_service::LimitHold& memory) {
  memory.Shrink(static_cast<std::int64_t>(body.size()));
  std::string().swap(body);
}

bool IsPost(mg_connection* connection) {
  const mg_request_info* info = mg_get_request_info(connection);
  return info != nullptr && info->request_method != nullptr &&
         std::strcmp(info->request_method, "POST") == 0;
}

std::string QueryString(const mg_connection* connection) {
  const mg_request_info* info = mg_get_request_info(connection);
  if (info == nullptr || info->query_string == nullptr) return "";
  return info->query_string;
}

std::optional<std::string> Field(const qwen3_asr::Form& form, const std::string& name) {
  const auto found = form.find(name);
  if (found == form.end()) return std::nullopt;
  return std::string(found->second.value);
}

}  // namespace omni_server
