#pragma once

#include <string>

// The word and sentence rule of the transducer families' token texts (Parakeet, Nemotron): a
// token text is a vocabulary entry with its word marks already turned into spaces.
namespace app_port {

// True when the text holds a space that is its last code point or is followed by a code point
// that is not a combining (non-base) mark: the token begins a new word.
bool StartsWord(const std::string& token_text);

// True when a token with this text ends its sentence: it holds "!" or "?"; or, being longer than
// two bytes, "。", "？" or "！"; or it holds "." and `next_starts_word` (the next token starts a
// word, or there is no next token).
bool EndsSentence(const std::string& token_text, bool next_starts_word);

}  // namespace app_port
