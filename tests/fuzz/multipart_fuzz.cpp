// libFuzzer target: ParseMultipartForm and FormFlag on arbitrary bytes. The input up to its first
// line feed is the Content-Type value, the rest the body. Neither function may throw; every
// value must lie within the body and every filename be bytes of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string content_type = input.substr(0, newline);
  const std::string body = newline == std::string::npos ? "" : input.substr(newline + 1);

  const auto form = qwen3_asr::ParseMultipartForm(content_type, body);
  qwen3_asr::FormFlag(std::nullopt);
  if (!form) return 0;
  for (const auto& [name, field] : *form) {
    // A value is a view of the body's own bytes, never a copy.
    const char* begin = field.value.data();
    if (begin < body.data() || begin + field.value.size() > body.data() + body.size()) std::abort();
    if (field.filename && input.find(*field.filename) == std::string::npos) std::abort();
    qwen3_asr::FormFlag(std::string(field.value));
    qwen3_asr::FormFlag(field.filename);
  }
  return 0;
}
