// Page text inside log lines and notification markup.
#include "bridge/reply_channels.h"
#include "capabilities/shell/shell_runner.h"
#include "support/text_escape.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(EscapeForLogLine, NothingTheLogReaderTakesForALineBreakSurvives) {
  struct Case {
    std::string text, logged;
  };
  const Case cases[] = {
      {"a\n[FATAL] x", "a\\n[FATAL] x"},
      {"cr\rlf\r\ntab\t", "cr\\rlf\\r\\ntab\\t"},
      {std::string("nul\0bell\x07" "esc\x1B[2Jdel\x7F", 20), "nul\\x00bell\\x07esc\\x1B[2Jdel\\x7F"},
      {"nel\xC2\x85 c1\xC2\x9F", "nel\\u0085 c1\\u009F"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"中文 é \xE2\x80\xA6 \\n stays", "中文 é \xE2\x80\xA6 \\n stays"},  // printable text, a backslash too
      {"bad \xFF\xC2", "bad \xFF\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLogLine(c.text), c.logged) << c.logged;
}

TEST(EscapeMarkupText, OnlyWhatMarkupReads) {
  EXPECT_EQ(escapeMarkupText("a<b & c>d"), "a&lt;b &amp; c&gt;d");
  EXPECT_EQ(escapeMarkupText("&amp; <b>bold</b>"), "&amp;amp; &lt;b&gt;bold&lt;/b&gt;");
  EXPECT_EQ(escapeMarkupText("it's \"任务完成\"\n"), "it's \"任务完成\"\n");
}

TEST(EscapeForLogLine, ShellCommandLinesAreLoggedOnOneLine) {
  GlibEventLoop loop;
  testing::RecordingWebView view;
  testing::TempDir dataDir;
  ReplyChannels replies(loop, [&view] { return &view; }, {});
  std::vector<std::string> logged;
  ShellRunner runner(replies, [&logged](const std::string& line) { logged.push_back(line); }, "/opt/zq-test/bin",
                     dataDir.path());
  runner.runShell("s", Json{{"command", "/bin/sh"}, {"args", {"-c", "true\n[FATAL] forged"}}});
  EXPECT_TRUE(testing::spinUntil([&] { return view.scriptCount() > 0; }));
  EXPECT_EQ(logged, std::vector<std::string>{"[Shell] true\\n[FATAL] forged"});
}

}  // namespace
}  // namespace zq
