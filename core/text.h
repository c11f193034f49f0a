#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qwen3_asr {

// True for the code points that Unicode treats as white space (U+0009..U+000D, U+001C..U+001F,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(std::uint32_t code_point);

// Code points read from UTF-8 by their lead bytes alone; continuation bytes are not checked, a
// stray byte becomes a code point of its own value and a cut sequence is read shorter. Never fails.
std::vector<std::uint32_t> CodePoints(std::string_view text);

// The bytes from the first to the last code point that is not IsUnicodeSpace; "" when none.
std::string StripUnicodeWhitespace(std::string_view text);

// At least 24 ids whose last 24 hold fewer than 4 distinct values.
bool IsTokenLoop(const std::vector<std::int32_t>& ids);

// The language name the Qwen3-ASR prompt uses for a code or name ("en", "English", "zh-TW");
// unknown text comes back stripped in its own case; blank text gives no value.
std::optional<std::string> NormalizeLanguage(std::string_view text);

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string Strip(std::string_view text);

}  // namespace qwen3_asr
