/*
 * Checks that text is counted, cut and wrapped by user-perceived characters while line breaks are
 * given as byte offsets into UTF-8. Tables feed the counting, prefix and line-break functions, and
 * a helper rebuilds the lines a reader would see, so that the limit is also tested apart from the
 * expected offsets. Long runs and concurrent counting follow.
 */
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
  // The four regional indicators in `flags` pair up into two characters. CR LF is one character,
  // but LF followed by CR is two. A text with fewer than two characters comes back whole.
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

// The lines a text shows when a line starts at each paragraph break and each display break.
std::vector<std::string> shownLines(const std::string& text, const std::vector<size_t>& breaks) {
  std::vector<std::string> lines(1);
  size_t next = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Offsets are consumed in ascending order: one that fell on a skipped separator byte would
    // never match and would block those after it.
    if (next < breaks.size() && breaks[next] == i) {
      lines.emplace_back();
      ++next;
    }
    if (text[i] == '\n' || text[i] == '\r' || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      // U+2029 takes three bytes, so moving on by two leaves the last one to the loop's increment.
      // For CR LF the next step swallows the LF, which would otherwise open a second, empty line.
      if (text.compare(i, 3, "\xE2\x80\xA9") == 0) i += 2;
      if (text.compare(i, 2, "\r\n") == 0) ++i;
      lines.emplace_back();
      continue;
    }
    lines.back() += text[i];
  }
  return lines;
}

TEST(Graphemes, DisplayLineBreaksKeepEveryLineShortWithoutSplittingACharacter) {
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
  const std::string accented = "e\xCC\x81";
  const std::string paragraph = "\xE2\x80\xA9";  // U+2029
  struct Case {
    const char* label;
    std::string text;
    size_t max;
    std::vector<size_t> breaks;
  };
  // A break is the offset of the next line's first byte. In "aaaaaa bbbb" the blank sits at 6, so
  // the line starts at 7. CJK characters here take three bytes, so two per line give 6 and 12.
  const Case cases[] = {
      {"empty", "", 4, {}},
      {"exactly the limit", "abcd", 4, {}},
      {"one past the limit", "abcde", 4, {4}},
      {"a run without break points", std::string(10, 'x'), 4, {4, 8}},
      {"LF starts a line", "abcd\nefgh", 4, {}},
      {"CR LF starts a line", "abcd\r\nefgh", 4, {}},
      {"CR starts a line", "abcd\refgh", 4, {}},
      {"U+2029 starts a line", "abcd" + paragraph + "efgh", 4, {}},
      {"after a blank near the end", "aaaaaa bbbb", 8, {7}},
      {"a blank as the last character", "aaaaaaa bbb", 8, {8}},
      {"a blank too early is not used", "a bbbbbbbbbb", 8, {8}},
      {"a tab counts as a blank", "aaaaaa\tbbbb", 8, {7}},
      {"never inside a ZWJ sequence", family + family + family, 2, {2 * family.size()}},
      {"never before a combining mark", accented + accented + accented, 2, {2 * accented.size()}},
      {"CJK", "中文字符五", 2, {6, 12}},
  };
  for (const auto& c : cases) {
    auto breaks = displayLineBreaks(c.text, c.max);
    EXPECT_EQ(breaks, c.breaks) << c.label;
    for (const auto& line : shownLines(c.text, breaks)) {
      EXPECT_LE(graphemeCount(line), c.max) << c.label << ": " << line;
    }
  }
  EXPECT_TRUE(displayLineBreaks("abc", 0).empty());

  // A megabyte of base64-like text: a break every 1000 characters, every shown line full.
  std::string big;
  while (big.size() < (1u << 20)) big += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto breaks = displayLineBreaks(big, 1000);
  // 1,048,576 bytes give 1048 breaks, the last at 1,048,000 with 576 characters after it. The
  // division holds only while the size is no multiple of 1000, as a text ending exactly at the
  // limit gets no break there.
  ASSERT_EQ(breaks.size(), big.size() / 1000);
  for (size_t i = 0; i < breaks.size(); ++i) EXPECT_EQ(breaks[i], (i + 1) * 1000) << i;
  // The same run in non-ASCII text goes through the cluster iterator.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "中";
  auto wideBreaks = displayLineBreaks(wide, 1000);
  // The text is 9000 bytes long; its end gets no break.
  EXPECT_EQ(wideBreaks, (std::vector<size_t>{3000, 6000}));
}

TEST(Graphemes, UsableFromSeveralThreads) {
  const std::string text = "e\xCC\x81中\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBF";
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The lambda refers to locals of the test, so the threads must be joined before those go.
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
