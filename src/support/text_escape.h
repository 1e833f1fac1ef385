// Escapes for text that ends up in a line-oriented log, in markup read by another program, or inside
// a script the host evaluates. One function per rule: each quote style of a script string has its
// own, and none may stand in for another.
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

// "<" becomes "&lt;" and nothing else changes, so the text cannot open an element.
std::string escapeLessThan(std::string_view text);

// Each character of `special` in the text is written after a backslash (line feed, carriage return
// and tab as \n, \r and \t); nothing else changes. The script rules below are this with their
// own sets.
std::string backslashEscaped(std::string_view text, std::string_view special);

// For the body of a double-quoted script string: backslashes and double quotes are escaped,
// nothing else (a line break is kept as it is).
std::string escapeBackslashAndDoubleQuote(std::string_view text);

// For the body of a single-quoted script string: backslash, single quote, line feed and carriage
// return are escaped, nothing else.
std::string escapeBackslashSingleQuoteAndLineBreaks(std::string_view text);

// The text as a complete double-quoted script string literal, quotes included: backslash, both
// quotes, line feed, carriage return and tab are escaped, nothing else.
std::string doubleQuotedScriptLiteral(std::string_view text);

// JSON text made valid script in every engine: U+2028 and U+2029, which JSON leaves raw but which
// ended string literals in older engines, are written as \u2028 and \u2029.
std::string escapeLineSeparators(std::string_view json);

}  // namespace zq
