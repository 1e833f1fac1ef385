/*
 * Table-driven checks pin which byte strings isValidUtf8 accepts and which texts isBlank treats as
 * empty of content.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zq {
namespace {

TEST(TextCodecs, Utf8ValidationAndBlankness) {
  // C0 80 is an overlong NUL, so it fails though a raw NUL passes; F4 90 80 80 would be U+110000,
  // one past the last code point.
  const std::pair<std::string, bool> utf8[] = {
      {"", true},
      {"plain", true},
      {"中文", true},
      {std::string("a\0b", 3), true},
      {"\xF0\x9F\x91\x8D", true},
      {"\xC0\x80", false},
      {"\xE0\x80\x80", false},
      {"\xED\xA0\x80", false},  // overlong, surrogate
      {"\xF4\x90\x80\x80", false},
      {"\xE4\xB8", false},  // too high, truncated
      {"\xFF", false},
      {"a\x80", false},
  };
  for (const auto& [bytes, valid] : utf8) EXPECT_EQ(isValidUtf8(bytes), valid) << bytes;

  // Empty text counts as blank, and multi-byte spaces such as U+3000 must be matched whole.
  const std::pair<std::string, bool> blanks[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xE3\x80\x80\xC2\xA0", true} /* ideographic, no-break */,
      {" a ", false},
      {"\xE2\x80\x8B", false} /* zero-width space is not white space */,
  };
  for (const auto& [text, blank] : blanks) EXPECT_EQ(isBlank(text), blank) << text;
}

}  // namespace
}  // namespace zq
