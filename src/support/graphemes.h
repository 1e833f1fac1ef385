// User-perceived characters (extended grapheme clusters): what the page and the user call "one
// character" when the host reports a text's size or shortens a text. An emoji sequence joined by
// ZWJ, a letter with combining marks and CR LF each count as one.
#pragma once

#include <cstddef>
#include <string>

namespace zq {

// Number of grapheme clusters in UTF-8 text. Invalid bytes count as U+FFFD characters.
size_t graphemeCount(const std::string& utf8);

// The first `n` grapheme clusters of the text, as the original bytes (the whole text when it has
// no more than `n`).
std::string firstGraphemes(const std::string& utf8, size_t n);

}  // namespace zq
