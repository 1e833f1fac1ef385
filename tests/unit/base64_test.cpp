/*
 * Checks base64 decoding with SkipUnknown against a table of good and bad input, then encodes byte
 * strings of several lengths and decodes them back.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace zq {
namespace {

TEST(TextCodecs, Base64DecodingIgnoresUnknownCharactersButNeedsWholeGroups) {
  // Characters outside the alphabet are dropped before the groups of four are counted, so "QU*J!D"
  // is read as QUJD. Empty input is a valid empty result, distinct from the nullopt of a failure.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::string()},
      {"QUJD", std::string("ABC")},
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QU\r\nJD\n", std::string("ABC")},
      {" Q U J D ", std::string("ABC")},
      {"QU*J!D", std::string("ABC")},
      {"QUI", std::nullopt},  // wrong length
      {"QQ", std::nullopt},   // padding required
      {"Q===", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding in the middle
      {"QUJDQ", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(base64Decode(input, Base64Input::SkipUnknown), expected) << input;
  }
}

TEST(TextCodecs, Base64RoundTripsEveryByteAndEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Encode("A"), "QQ==");
  EXPECT_EQ(base64Encode("AB"), "QUI=");
  EXPECT_EQ(base64Encode(""), "");
  // The lengths 256, 255, 254 and 253 leave 1, 0, 2 and 1 bytes after the last group of three,
  // which covers every kind of padding.
  for (size_t cut = 0; cut < 4; ++cut) {
    std::string bytes = all.substr(cut);
    std::string encoded = base64Encode(bytes);
    // Even 256 bytes, 344 characters encoded, must stay on one line.
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(base64Decode(encoded, Base64Input::SkipUnknown), bytes);
  }
}

}  // namespace
}  // namespace zq
