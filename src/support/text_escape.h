// Escapes for text from the page that ends up in a line-oriented log or in markup read by another
// program.
#pragma once

#include <string>
#include <string_view>

namespace zq {

// For a value from the page inside one log line: control characters (C0, DEL, C1) and the Unicode
// line and paragraph separators are written as \n, \r, \t, \xHH or \uHHHH, so the value can never
// start a line of its own. Everything else, invalid UTF-8 included, is kept.
std::string escapeForLogLine(std::string_view text);

// Plain text as the body of markup (XML text content): &, < and > become entities.
std::string escapeMarkupText(std::string_view text);

}  // namespace zq
