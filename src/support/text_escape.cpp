/*
 * Rewrites text for logs, markup and script literals. Each escape makes one pass over the input
 * bytes and builds a new string, so what it writes is not escaped again. The three script string
 * rules share backslashEscaped() and differ in the set they pass; bytes outside a rule's set are
 * copied as they are.
 */
#include "support/text_escape.h"

#include <cstdio>

namespace zq {
namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::string escapeForLogLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Zero stands for a byte past the end; it fits neither sequence below, so a cut-off one is
    // copied unchanged.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0u;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      appendHex(out, "\\x%02X", c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls, NEL among them
      // After C2 the second byte equals the code point: C2 85 is U+0085.
      appendHex(out, "\\u%04X", next);
      ++i;
    } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {  // U+2028, U+2029
      // A8 less 80 is 0x28, which gives 0x2028.
      appendHex(out, "\\u%04X", 0x2000u + (third - 0x80u));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string escapeMarkupText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escapeLessThan(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

std::string backslashEscaped(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // The three callers below list the backslash in their set; otherwise one in the text could
    // cancel the escape written after it.
    if (special.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    out += '\\';
    switch (c) {
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default: out += c;
    }
  }
  return out;
}

std::string escapeBackslashAndDoubleQuote(std::string_view text) { return backslashEscaped(text, "\\\""); }

std::string escapeBackslashSingleQuoteAndLineBreaks(std::string_view text) { return backslashEscaped(text, "\\'\n\r"); }

std::string doubleQuotedScriptLiteral(std::string_view text) {
  return "\"" + backslashEscaped(text, "\\\"'\n\r\t") + "\"";
}

std::string escapeLineSeparators(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    // substr stops at the end of the text, so a cut-off sequence compares unequal and is copied
    // byte by byte.
    if (json.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      i += 2;
    } else if (json.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace zq
