#include "support/graphemes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zq {
namespace {

TEST(Graphemes, CountsUserPerceivedCharacters) {
  struct Case {
    const char* label;
    std::string text;
    size_t count;
    std::string firstTwo;
  };
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
  const std::string flags = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";  // CN US
  const std::string thumbsDark = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBF";                             // skin tone
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"ascii", "abc", 3, "ab"},
      {"crlf joins", "a\r\nb", 3, "a\r\n"},
      {"lone cr and lf", "\n\r", 2, "\n\r"},
      {"combining accent", "e\xCC\x81", 1, "e\xCC\x81"},
      {"two combining marks", "a\xCC\x81\xCC\xA3z", 2, "a\xCC\x81\xCC\xA3z"},
      {"zwj family", family + "x", 2, family + "x"},
      {"regional flags", flags, 2, flags},
      {"skin tone", thumbsDark + thumbsDark + thumbsDark, 3, thumbsDark + thumbsDark},
      {"cjk", "中文字符", 4, "中文"},
      {"hangul jamo", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 1, "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
      {"invalid byte counts once",
       "a\xFF"
       "b",
       3, "a\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.count) << c.label;
    EXPECT_EQ(firstGraphemes(c.text, 2), c.firstTwo) << c.label;
  }
  EXPECT_EQ(firstGraphemes("abc", 0), "");
  EXPECT_EQ(firstGraphemes(family, 10), family);
}

TEST(Graphemes, UsableFromSeveralThreads) {
  const std::string text = "e\xCC\x81中\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBF";
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (graphemeCount(text) != 3) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zq
