#include "support/url_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zq {
namespace {

TEST(PercentDecode, EscapesPlusAndBrokenEscapes) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"/my%20app.js", "/my app.js"},
      {"%2e%2E%2F", "../"},  // either case of hex digit
      {"a+b", "a+b"},        // "+" is not a space in a path or query
      {"%2B", "+"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%FF", "\xFF"},         // bytes: UTF-8 is the caller's rule
      {"100%", std::nullopt},  // "%" at the end
      {"%4", std::nullopt},    // one digit only
      {"%4g", std::nullopt},
      {"%zz", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.text, EscapedNul::Keep), c.expected) << c.text;
    EXPECT_EQ(percentDecode(c.text, EscapedNul::Refuse), c.expected) << c.text;
  }
}

TEST(PercentDecode, EscapedNulIsTheCallersChoice) {
  EXPECT_EQ(percentDecode("a%00b", EscapedNul::Keep), std::string("a\0b", 3));
  EXPECT_EQ(percentDecode("a%00b", EscapedNul::Refuse), std::nullopt);
  // A NUL that arrived as it is was no escape.
  EXPECT_EQ(percentDecode(std::string("a\0b", 3), EscapedNul::Refuse), std::string("a\0b", 3));
}

}  // namespace
}  // namespace zq
