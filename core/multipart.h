#pragma once

#include <optional>
#include <string>

#include "core/transcription_types.h"

namespace qwen3_asr {

// The parts of a whole "multipart/form-data" body by name, given the request's Content-Type
// value. Any body or Content-Type it does not accept gives no form; it never throws for bad
// input. A later part of the same name replaces an earlier one; parts without a name are skipped.
// The parts' values are views into `body`, so nothing of it is copied: the body must stay alive,
// unchanged, for as long as the form is used (a temporary body is refused at compile time).
std::optional<Form> ParseMultipartForm(const std::string& content_type, const std::string& body);
std::optional<Form> ParseMultipartForm(const std::string& content_type,
                                       std::string&& body) = delete;

// A form value read as a yes/no flag: true for "1", "true", "yes" or "on" in any case with ASCII
// white space around it; false for everything else, an absent value included.
bool FormFlag(const std::optional<std::string>& value);

}  // namespace qwen3_asr
