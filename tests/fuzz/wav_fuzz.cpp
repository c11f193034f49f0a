// libFuzzer target: DecodeWav on arbitrary bytes. A refusal is std::invalid_argument; anything
// else (another exception, a crash, a sanitizer report, a broken invariant) is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto samples = qwen3_asr::DecodeWav(bytes);
    // At least two bytes per sample, and every sample finite.
    if (samples.size() > size / 2) std::abort();
    for (float s : samples) {
      if (!std::isfinite(s)) std::abort();
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
