#pragma once

#include <optional>
#include <string>

#include "core/transcription_types.h"

namespace asr_service {

// The named part's text as sent (an empty part gives an empty text), or no value when absent.
std::optional<std::string> TextField(const qwen3_asr::Form& form, const std::string& name);

// The part as a base-10 int; no value when absent or empty. Throws std::invalid_argument
// "<name> must be an integer" unless the whole text converts and fits in 32 bits.
std::optional<int> IntegerField(const qwen3_asr::Form& form, const std::string& name);

// The part as a finite float; no value when absent or empty. Throws std::invalid_argument
// "<name> must be a finite number" unless the whole text converts to a finite value.
std::optional<float> NumberField(const qwen3_asr::Form& form, const std::string& name);

}  // namespace asr_service
