#include "support/data_url.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(DataURL, PercentEncodedAndBase64Data) {
  struct Case {
    std::string url;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"data:,Hello%2C%20World%21", "Hello, World!"},
      {"data:text/plain,%E4%B8%AD%E6%96%87 text#part", "中文 text"},  // the fragment is no data
      {"data:text/plain;charset=utf-8;base64,5Lit5paHIHRleHQ=", "中文 text"},
      {"data:;BASE64,SGVs%20bG8", "Hello"},  // blanks skipped, padding optional, marker in any case
      {"data:;base64,SGVsbG8=", "Hello"},
      {"data:,%00%FF", std::string("\0\xff", 2)},
      {"data:text/plain,", ""},
      {"data:;base64,", ""},
      {"data:text/base64,SGk=", "SGk="},  // only the ";base64" marker makes it Base64
      {"data:;base64,SGVsbG8*", std::nullopt},
      {"data:;base64,S", std::nullopt},
      {"data:;base64,SGVsbG8===", std::nullopt},
      {"data:,100%", std::nullopt},
      {"data:no-comma", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeDataURL(c.url), c.bytes) << c.url;
}

}  // namespace
}  // namespace zq
