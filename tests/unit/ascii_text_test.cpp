// ASCII-only text rules, the same under every locale.
#include "support/ascii_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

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

TEST(AsciiDigitsValue, OneToEighteenAsciiDigitsOnly) {
  const std::pair<std::string, std::optional<long long>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"999999999999999999", 999999999999999999LL},
      {"1000000000000000000", std::nullopt},  // nineteen digits
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
      {"\u0661", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& [digits, value] : cases) EXPECT_EQ(asciiDigitsValue(digits), value) << digits;
}

}  // namespace
}  // namespace zq
