// Page text inside log lines, notification markup, the error page and scripts the host evaluates.
#include "support/text_escape.h"
#include "bridge/reply_channels.h"
#include "capabilities/shell/shell_runner.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

// Checks each escaping rule with tables of input and exact output, covering both what must change
// and what must pass through untouched. The last test goes through a real ShellRunner instead, to
// show that a command's text is escaped on its way to the log callback.
TEST(EscapeForLogLine, NothingTheLogReaderTakesForALineBreakSurvives) {
  struct Case {
    std::string text, logged;
  };
  // The control-character case is built with its length, 20, because of the NUL inside, and its
  // literal is split after \x07 since the "e" of "esc" would otherwise be read as another hex
  // digit. Malformed UTF-8 is expected back byte for byte.
  const Case cases[] = {
      {"a\n[FATAL] x", "a\\n[FATAL] x"},
      {"cr\rlf\r\ntab\t", "cr\\rlf\\r\\ntab\\t"},
      {std::string("nul\0bell\x07"
                   "esc\x1B[2Jdel\x7F",
                   20),
       "nul\\x00bell\\x07esc\\x1B[2Jdel\\x7F"},
      {"nel\xC2\x85 c1\xC2\x9F", "nel\\u0085 c1\\u009F"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"中文 é \xE2\x80\xA6 \\n stays", "中文 é \xE2\x80\xA6 \\n stays"},  // printable text, a backslash too
      {"bad \xFF\xC2", "bad \xFF\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLogLine(c.text), c.logged) << c.logged;
}

TEST(EscapeMarkupText, OnlyWhatMarkupReads) {
  EXPECT_EQ(escapeMarkupText("a<b & c>d"), "a&lt;b &amp; c&gt;d");
  // Text that already looks escaped is escaped again, so a reader of the markup sees exactly the
  // original characters.
  EXPECT_EQ(escapeMarkupText("&amp; <b>bold</b>"), "&amp;amp; &lt;b&gt;bold&lt;/b&gt;");
  EXPECT_EQ(escapeMarkupText("it's \"任务完成\"\n"), "it's \"任务完成\"\n");
}

TEST(TextEscapes, EachRuleEscapesItsOwnSetAndNothingElse) {
  using Escape = std::string (*)(std::string_view);
  struct Case {
    const char* rule;
    // A plain function pointer, so the table can hold the named rules and also a lambda, as long
    // as that captures nothing.
    Escape escape;
    std::string text, escaped;
  };
  // U+2026 shares its first two bytes, E2 80, with the line separators U+2028 and U+2029, so the
  // rule has to look at the third byte; a sequence cut before it stays as it is.
  const Case cases[] = {
      {"less-than", escapeLessThan, "<<a> & \"q\" 中文", "&lt;&lt;a> & \"q\" 中文"},
      // A line break stays raw in this one.
      {"backslash, double quote", escapeBackslashAndDoubleQuote, "/opt/a\"b\\c 'd'\n\t", "/opt/a\\\"b\\\\c 'd'\n\t"},
      {"backslash, single quote, line breaks", escapeBackslashSingleQuoteAndLineBreaks, "it's \\n \"q\"\r\n\t<",
       "it\\'s \\\\n \"q\"\\r\\n\t<"},
      {"double-quoted literal", doubleQuotedScriptLiteral, "a('x');b(\"y\\n\")\n\tc\r",
       "\"a(\\'x\\');b(\\\"y\\\\n\\\")\\n\\tc\\r\""},
      {"empty double-quoted literal", doubleQuotedScriptLiteral, "", "\"\""},
      {"own set", [](std::string_view text) { return backslashEscaped(text, "\\\n\t\r"); }, "a\\b\n\t\r'\"",
       "a\\\\b\\n\\t\\r'\""},
      {"line separators", escapeLineSeparators, "[\"ls\xE2\x80\xA8ps\xE2\x80\xA9\u2026\"]",
       "[\"ls\\u2028ps\\u2029\u2026\"]"},
      {"cut line separator", escapeLineSeparators, "\"a\xE2\x80", "\"a\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.escape(c.text), c.escaped) << c.rule;
}

TEST(EscapeForLogLine, ShellCommandLinesAreLoggedOnOneLine) {
  GlibEventLoop loop;
  testing::RecordingWebView view;
  testing::TempDir dataDir;
  ReplyChannels replies(loop, [&view] { return &view; }, {});
  // Declared before the runner, so it outlives the runner whose log callback writes to it.
  std::vector<std::string> logged;
  ShellRunner runner(
      replies, [&logged](const std::string& line) { logged.push_back(line); }, "/opt/zq-test/bin", dataDir.path());
  runner.runShell("s", Json{{"command", "/bin/sh"}, {"args", {"-c", "true\n[FATAL] forged"}}});
  // The command's reply reaches the view as a script while the loop spins; the log is compared
  // only after that.
  EXPECT_TRUE(testing::spinUntil([&] { return view.scriptCount() > 0; }));
  EXPECT_EQ(logged, std::vector<std::string>{"[Shell] true\\n[FATAL] forged"});
}

}  // namespace
}  // namespace zq
