#pragma once

#include <string>

namespace sensevoice {

// The text so far joined with the text of the next, possibly overlapping, window. Both are
// trimmed; when one holds the other at its seam it is kept whole; otherwise the longest run of
// composed characters (compared in NFC) that ends the first and starts the second is written
// once, provided it is at least 3 characters long between two alphanumeric characters, else 2.
// Without such a run the texts are joined with a space between two alphanumeric characters,
// directly otherwise. A text that is not valid UTF-8 has no characters.
std::string MergeText(const std::string& previous, const std::string& current);

}  // namespace sensevoice
