#pragma once

#include <string>

// The word and sentence rule of the transducer families' token texts (Parakeet, Nemotron): a
// token text is a vocabulary entry with its word marks already turned into spaces.
namespace app_port {

// The vocabulary entry with each U+2581 (the mark of a word's start) as a space.
std::string TokenText(const std::string& entry);

// Control entries ("<|en|>", "<unk>", "<pad>") steer the prediction network but are no text:
// at least 4 bytes between "<|" and "|>", or exactly "<unk>" or "<pad>".
bool IsControlEntry(const std::string& entry);

// True when the text holds a space that is its last code point or is followed by a code point
// that is not a combining (non-base) mark: the token begins a new word.
bool StartsWord(const std::string& token_text);

// True when a token with this text ends its sentence: it holds "!" or "?"; or, being longer than
// two bytes, "。", "？" or "！"; or it holds "." and `next_starts_word` (the next token starts a
// word, or there is no next token).
bool EndsSentence(const std::string& token_text, bool next_starts_word);

}  // namespace app_port
