// ASCII-only text rules, the same under every locale.
#include "support/ascii_text.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(AsciiLower, OnlyAsciiCapitalsChange) {
  struct Case {
    std::string text, lowered;
  };
  const Case cases[] = {
      {"Content-Length", "content-length"},
      {"HTTPS://Example.COM/Path?Q=1", "https://example.com/path?q=1"},
      {"@[`{ az09-_", "@[`{ az09-_"},                  // the neighbours of A-Z and a-z stay
      {"ÀÉÎ Straße ΑΒΓ 中文", "ÀÉÎ straße ΑΒΓ 中文"},  // no letter outside ASCII changes
      {std::string("A\0B\xC0\xFF", 5), std::string("a\0b\xC0\xFF", 5)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asciiLower(c.text), c.lowered) << c.text;
}

}  // namespace
}  // namespace zq
