/*
 * Checks parts of the app shell that can be called without a window: the self-test delay and
 * result files, the scripts and pages built as strings, and the update messages. Most tests pass
 * fixed input to a static function and compare the text or number that comes back. The number
 * format test also changes the locale of the whole process, so its guard object must live as long
 * as the parsing calls.
 */
#include "app/app_delegate.h"
#include "app/self_tests.h"
#include "app/update_checker.h"
#include "bridge/bridge_actions.h"
#include "support/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "test_support.h"

namespace zq {
namespace {

// Missing, malformed or non-finite text gives the default of 14 seconds, and the whole text must
// be a number: "3s" and " 2" fail. Negative numbers become 0, yet "-inf" gives 14, so being finite
// is judged before the sign.
TEST(SelfTests, EvalDelayParsing) {
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {{nullptr, 14}, {"2.5", 2.5}, {"0", 0},  {"soon", 14}, {"", 14},  {"3s", 14},  {"nan", 14},
               {"inf", 14},   {"-inf", 14}, {"-2", 0}, {"1e1", 10},  {"+2", 2}, {"+-2", 14}, {" 2", 14}};
  for (const auto& c : cases) EXPECT_EQ(SelfTests::parseEvalDelay(c.text), c.seconds) << (c.text ? c.text : "null");
}

// Puts LC_NUMERIC in a locale whose decimal separator is a comma, as GTK does at start for a
// German user, and back to "C" at the end. When no such locale is installed, de_DE is compiled
// into a temporary folder (numeric category only).
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (use(name)) return;
    }
    // Takes over the numeric rules from the de_DE source, so only that source has to be present,
    // not a compiled locale.
    testing::writeFile(dir_ / "numeric.def", "LC_NUMERIC\ncopy \"de_DE\"\nEND LC_NUMERIC\n");
    // The flag -c makes localedef write its output despite warnings, which the absent categories
    // would cause.
    std::string command = "localedef -c -i '" + (dir_ / "numeric.def") + "' -f UTF-8 --no-archive '" +
                          (dir_ / "de_DE.UTF-8") + "' >/dev/null 2>&1";
    // The exit status is not needed: if compiling failed, use() below finds no locale, active()
    // stays false and the test is skipped.
    std::system(command.c_str());
    ::setenv("LOCPATH", dir_.path().c_str(), 1);  // read by setlocale only
    use("de_DE.UTF-8");
    ::unsetenv("LOCPATH");
  }
  ~CommaDecimalLocale() { std::setlocale(LC_NUMERIC, "C"); }
  bool active() const { return active_; }

 private:
  // A locale that loads is not enough, its decimal separator must really be a comma. A refused one
  // is replaced by "C" at once, so that it does not linger in the process.
  bool use(const char* name) {
    active_ = std::setlocale(LC_NUMERIC, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0;
    if (!active_) std::setlocale(LC_NUMERIC, "C");
    return active_;
  }
  testing::TempDir dir_;
  bool active_ = false;
};

TEST(SelfTests, EvalDelayIgnoresTheUsersNumberFormat) {
  CommaDecimalLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale available (package locales)";
  // A parser that followed the locale would stop at the point in "2.5" and take "2,5" for two and
  // a half. Here the point must work and the comma must fall back to 14.
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {{"2.5", 2.5}, {"0.25", 0.25}, {"2,5", 14}, {"1e1", 10}};
  for (const auto& c : cases) EXPECT_EQ(SelfTests::parseEvalDelay(c.text), c.seconds) << c.text;
}

TEST(SelfTests, ResultFilesAre0600AndReplaceAPlantedLink) {
  testing::TempDir dir;
  std::string target = dir / "victim";
  testing::writeFile(target, "keep");
  std::string path = dir / "zq_result.json";
  // A link already sits at the result path. Writing must put a new file in its place; following
  // the link would overwrite "keep" in the target.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  SelfTests::writeResultFile(path, "{}");
  EXPECT_EQ(testing::readFile(target), "keep");
  EXPECT_EQ(testing::readFile(path), "{}");
  struct stat st {};
  // lstat looks at the path itself, where stat would follow a remaining link and report a regular
  // file.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SelfTests, UIEvalWrapperGivesTheScriptFrameAndDocument) {
  std::string wrapped = SelfTests::wrapUIEvalScript("return d.title;");
  // Position 0 means nothing precedes the wrapper. The script lands inside its function, which is
  // what makes a bare return legal and gives it f and d.
  EXPECT_EQ(wrapped.find("(function(){ try { var f=document.getElementById('zqUiFrame');"), 0u);
  EXPECT_NE(
      wrapped.find("var d=f.contentDocument; if(!d) return JSON.stringify({error:'no ui doc'}); return d.title; }"),
      std::string::npos);
}

TEST(MainWebView, PageGlobalsEscapeThePaths) {
  // The folder name holds a quote and a backslash. Unescaped, the quote would end the JavaScript
  // string early and the backslash would swallow the next character.
  auto scripts = AppDelegate::pageGlobalScripts("/opt/a\"b\\c", "2.0");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0].source,
            "window.__ZQ_SOURCE_ROOT=\"/opt/a\\\"b\\\\c/SourceBundle\";window.__ZQ_APP_HTML=\"/opt/a\\\"b\\\\c/"
            "brambix.html\";");
  EXPECT_FALSE(scripts[0].atDocumentStart);
  EXPECT_TRUE(scripts[0].mainFrameOnly);
  EXPECT_EQ(scripts[1].source, "window.__ZQ_APP_VERSION=\"2.0\";");
  EXPECT_TRUE(scripts[1].atDocumentStart);
  EXPECT_FALSE(scripts[1].mainFrameOnly);
  EXPECT_EQ(scriptMessageNames().size(), 25u);
  // Pins the position as well as the name, so a name inserted before this one shows up here.
  EXPECT_EQ(scriptMessageNames()[22], "nativeBridge");
}

TEST(MainWebView, LoadingPageInsertsTheMessageAsMarkup) {
  // The tags come out unchanged, so a caller must pass text that is already fit to be markup.
  std::string html = AppDelegate::loadingPageHTML("页面加载异常<br><small>x</small>");
  EXPECT_NE(html.find("<h2>页面加载异常<br><small>x</small></h2><p id='st'>初始化中...</p>"), std::string::npos);
  EXPECT_EQ(html.find("<html><head><meta charset='UTF-8'>"), 0u);
}

TEST(UpdateChecker, ComparesVersionsAndDescribesTheFeed) {
  EXPECT_LT(UpdateChecker::compareVersions("1.0.0", "1.0.1"), 0);
  // A missing part counts as 0, and the next line shows that parts compare as numbers: 10 is above
  // 9, although "10" sorts before "9" as text.
  EXPECT_EQ(UpdateChecker::compareVersions("1.2", "1.2.0"), 0);
  EXPECT_GT(UpdateChecker::compareVersions("1.10", "1.9.9"), 0);
  EXPECT_EQ(UpdateChecker::describe(R"({"version":"1.0.0"})", "1.0.0"), "当前已是最新版本 1.0.0");
  EXPECT_EQ(UpdateChecker::describe(R"({"version":"1.1","url":"https://example.invalid/d"})", "1.0.0"),
            "有新版本 1.1（当前 1.0.0）\nhttps://example.invalid/d");
  EXPECT_EQ(UpdateChecker::describe("not json", "1.0.0"), "无法读取更新信息");
}

TEST(UpdateChecker, CutsLongNotesAtTheirBounds) {
  // This feed has no url, and the notes follow the first line after a blank one.
  const std::string head = "有新版本 1.1（当前 1.0.0）\n\n";
  auto notesOf = [](const std::string& notes) { return Json{{"version", "1.1"}, {"notes", notes}}.dump(); };
  const std::string lines(UpdateChecker::kMaxNotesLines - 1, '\n');  // the last bounded line has no end
  const std::string bytes(UpdateChecker::kMaxNotesBytes, 'n');
  // A three-byte character straddling the byte bound is dropped whole.
  const std::string straddling = std::string(UpdateChecker::kMaxNotesBytes - 1, 'n') + "界";
  struct Case {
    std::string notes, shown;
  };
  // The ellipsis appears only when something was cut: notes of exactly kMaxNotesBytes come back
  // whole, one byte more gives the same bytes plus the ellipsis. The line bound works alike, and
  // the line feed before the dropped line goes too.
  const Case cases[] = {
      {"short", "short"},
      {bytes, bytes},
      {bytes + "x", bytes + "…"},
      {lines + "last", lines + "last"},
      {lines + "last\nmore", lines + "last…"},
      {straddling, straddling.substr(0, UpdateChecker::kMaxNotesBytes - 1) + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateChecker::describe(notesOf(c.notes), "1.0.0"), head + c.shown) << c.notes.size();
  }
  // Megabytes of notes become a message of the bound's size.
  EXPECT_LT(UpdateChecker::describe(notesOf(std::string(4u << 20, 'n')), "1.0.0").size(),
            head.size() + UpdateChecker::kMaxNotesBytes + 4);
}

}  // namespace
}  // namespace zq
