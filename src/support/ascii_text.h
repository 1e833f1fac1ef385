// Text rules that hold for ASCII letters only, whatever the process locale: schemes, host names,
// header names, locale codes and tokens are compared this way. Header-only, so the media module
// can use it without taking anything from the application's core.
#pragma once

#include <string>
#include <string_view>

namespace zq {

// "A".."Z" become "a".."z"; every other byte, UTF-8 included, is kept.
inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zq
