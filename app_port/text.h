#pragma once

#include <string>

namespace app_port {

// `text` without its leading and trailing white space, the bytes between kept as they are.
// White space is U+0009, U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F and U+3000; with
// `newlines` also U+000A..U+000D, U+0085, U+2028 and U+2029. Malformed UTF-8 bytes are never white
// space. Unlike qwen3_asr::StripUnicodeWhitespace, line breaks stay unless asked for.
std::string TrimWhitespace(const std::string& text, bool newlines);

}  // namespace app_port
