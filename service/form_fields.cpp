/*
 * Reads named parts of a parsed form and turns number parts into values, treating absent and empty
 * parts the same, and throws std::invalid_argument for text that does not convert as a whole.
 */
#include "service/form_fields.h"

#include <cmath>
#include <stdexcept>

#include "service/http.h"

namespace asr_service {

std::optional<std::string> TextField(const qwen3_asr::Form& form, const std::string& name) {
  return omni_server::Field(form, name);
}

std::optional<int> IntegerField(const qwen3_asr::Form& form, const std::string& name) {
  const auto text = omni_server::Field(form, name);
  if (!text || text->empty()) return std::nullopt;
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(*text, &used, 10);
  } catch (const std::exception&) {
    // Conversion failures are treated as used = 0, so they give the same message as trailing text.
    // For example, "12a" converts to 12 with only 2 of 3 characters used and is refused.
    used = 0;
  }
  if (used == 0 || used != text->size()) throw std::invalid_argument(name + " must be an integer");
  return value;
}

std::optional<float> NumberField(const qwen3_asr::Form& form, const std::string& name) {
  const auto text = omni_server::Field(form, name);
  if (!text || text->empty()) return std::nullopt;
  std::size_t used = 0;
  float value = 0.0f;
  try {
    value = std::stof(*text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // std::stof accepts spellings like "inf" and "nan", so the isfinite check refuses them here.
  if (used == 0 || used != text->size() || !std::isfinite(value)) {
    throw std::invalid_argument(name + " must be a finite number");
  }
  return value;
}

}  // namespace asr_service
