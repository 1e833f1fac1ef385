// Text rules that hold for ASCII letters only, whatever the process locale: schemes, host names,
// header names, locale codes and tokens are compared this way. Header-only, so the media module
// can use it without taking anything from the application's core.
#pragma once

#include <optional>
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

// The value of 1 to 18 ASCII digits, which 64 bits always hold; nullopt for anything else (a sign,
// a blank, another script's digits, more digits).
inline std::optional<long long> asciiDigitsValue(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace zq
