// User-perceived characters (extended grapheme clusters): what the page and the user call "one
// character" when the host reports a text's size or shortens a text. An emoji sequence joined by
// ZWJ, a letter with combining marks and CR LF each count as one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zq {

// Number of grapheme clusters in UTF-8 text. Invalid bytes count as U+FFFD characters.
size_t graphemeCount(const std::string& utf8);

// The first `n` grapheme clusters of the text, as the original bytes (the whole text when it has
// no more than `n`).
std::string firstGraphemes(const std::string& utf8, size_t n);

// Byte offsets at which a text may be shown on a new line so that no line between two paragraph
// breaks (LF, CR, CR LF, U+2029) holds more than `maxGraphemes` clusters. Each is a cluster
// boundary: right after the line's last blank when that is in the line's last quarter, else at
// the limit. Ascending; none when no line is too long.
std::vector<size_t> displayLineBreaks(const std::string& utf8, size_t maxGraphemes);

}  // namespace zq
