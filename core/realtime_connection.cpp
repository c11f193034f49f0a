/*
 * Serves one realtime client connection. It stamps outgoing JSON events with a fresh id and a
 * rising index and writes them in that order under one mutex. It holds a shared cancel flag that
 * is set by Close or by a failed write, so running decodes stop. It turns base64 PCM16 audio
 * appends into float samples, accepts only sessions with manual turns, and reports decode
 * exceptions to the client as one generic error event.
 */
#include "core/realtime_connection.h"

#include <cstdio>
#include <random>
#include <typeinfo>

#include "core/transcription_types.h"

namespace qwen3_asr {
namespace {

// These are the lowercase hex digits used for event ids.
constexpr char kHex[] = "0123456789abcdef";

// The newline is appended before writing, so each message goes out in a single fwrite call.
void WriteErrorLine(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// 0-63 for a character of the standard base64 alphabet, -1 for "=", -2 for anything else.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return -1;
  return -2;
}

// The bytes of lenient base64 text: characters outside the alphabet are skipped, trailing "="
// count as padding, and a length of 4n accepts any padding. No value when the text is unusable.
std::optional<std::string> DecodeBase64(const std::string& text) {
  std::string kept;
  kept.reserve(text.size());
  for (unsigned char c : text) {
    if (Base64Value(c) != -2) kept.push_back(static_cast<char>(c));
  }
  std::size_t padding = 0;
  while (!kept.empty() && kept.back() == '=') {
    kept.pop_back();
    ++padding;
  }
  // An "=" before the trailing run means padding in mid-text, so the text is refused.
  if (kept.find('=') != std::string::npos) return std::nullopt;
  const std::size_t remainder = kept.size() % 4;
  if (remainder == 1) return std::nullopt;
  // A remainder of 2 needs two "=" and a remainder of 3 needs one. For example, "QQ==" is accepted
  // and "QQ" is refused. A remainder of 1 can never form a whole byte.
  if (remainder == 2 && padding < 2) return std::nullopt;
  if (remainder == 3 && padding < 1) return std::nullopt;

  std::string bytes;
  bytes.reserve(kept.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : kept) {
    // Each character adds 6 bits, and every complete 8 bits emit a byte. For "QQ" (16, 16), bits
    // become 1040 with 12 held, which emits (1040 >> 4) & 0xFF = 65, and the 4 leftover bits are
    // dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(Base64Value(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace

std::string NewEventId() {
  // The generator is seeded once per thread, so concurrent callers share no state. The loop takes
  // 4 bits from each of 32 draws.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string id = "evt_";
  for (int i = 0; i < 32; ++i) id.push_back(kHex[generator() & 0xF]);
  return id;
}

RealtimeConnection::RealtimeConnection(SendFunction send)
    : cancel_(std::make_shared<std::atomic<bool>>(false)), send_(std::move(send)) {}

void RealtimeConnection::Send(nlohmann::ordered_json event) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After closing, events are dropped without advancing the index.
  if (closed_) return;
  ++event_count_;
  event["event_id"] = NewEventId();
  // Any id or index the caller set is overwritten. Indices start at 1 and have no gaps among the
  // events written.
  event["event_index"] = event_count_;
  const std::string text = event.dump();
  // Writing under the mutex keeps the socket order equal to the "event_index" order. A failed
  // write means the peer is gone: the session's decodes are cancelled as on a close.
  if (!send_(text)) {
    closed_ = true;
    cancel_->store(true);
  }
}

void RealtimeConnection::SendError(const std::string& type, const std::string& code,
                                   const std::string& message) {
  nlohmann::ordered_json error;
  error["type"] = type;
  error["code"] = code;
  error["message"] = message;
  nlohmann::ordered_json event;
  event["type"] = "error";
  event["error"] = std::move(error);
  // Errors go through Send, so they also carry an id and an index and are dropped once the
  // connection is closed.
  Send(std::move(event));
}

void RealtimeConnection::Close() {
  // The flag is stored before the mutex is taken, so decodes see it even while another thread is
  // inside Send.
  cancel_->store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

void RealtimeConnection::WatchForHangUp(std::function<bool()> hung_up) {
  hung_up_ = std::move(hung_up);
}

std::optional<std::vector<float>> RealtimeConnection::AppendedSamples(const nlohmann::json& audio) {
  std::optional<std::string> bytes;
  if (audio.is_string()) bytes = DecodeBase64(audio.get_ref<const std::string&>());
  // A non-string audio value leaves bytes empty and gets the same error. An odd byte count cannot
  // split into 16-bit samples.
  if (!bytes || bytes->empty() || bytes->size() % 2 != 0) {
    SendError("invalid_request_error", "invalid_audio", "Audio must be base64 PCM16.");
    return std::nullopt;
  }
  std::vector<float> samples(bytes->size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto low = static_cast<std::uint8_t>((*bytes)[2 * i]);
    const auto high = static_cast<std::uint8_t>((*bytes)[2 * i + 1]);
    // The samples are little-endian. Bytes 00 80 give -32768, which maps to -1.0, and 32767 maps
    // to just under 1.0.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

std::optional<nlohmann::json> RealtimeConnection::ManualTurnSession(const nlohmann::json& event) {
  const auto found = event.find("session");
  const nlohmann::json session = found == event.end() ? nlohmann::json() : *found;
  // A turn_detection that is absent or explicitly null means manual turns. A missing session is
  // null, which is not an object, so it is refused.
  const bool automatic = session.is_object() && session.contains("turn_detection") &&
                         !session.at("turn_detection").is_null();
  if (!session.is_object() || automatic) {
    SendError("invalid_request_error", "unsupported_session", "Only manual turns are supported.");
    return std::nullopt;
  }
  return session;
}

void RealtimeConnection::ReportDecodeFailure(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const TranscriptionCancelled&) {
    return;
  } catch (const std::exception& e) {
    // The raw run-time type name, so a log line never carries client text.
    WriteErrorLine(std::string("realtime decode failed: ") + typeid(e).name());
  } catch (...) {
    WriteErrorLine("realtime decode failed");
  }
  // This is reached for std::exception and for unknown throws alike, so the client sees only the
  // generic message.
  SendError("server_error", "transcription_failed", "Transcription failed.");
}

}  // namespace qwen3_asr
