/*
 * Drives the legacy page commands end to end: a name and JSON parameters go into the actions, a
 * real child process runs, and the answer is parsed from the script that reaches a recording web
 * view. Replies arrive in the order the runs end, so a test that starts several runs tells them
 * apart by the method name each reply carries. Commands get their environment and home folder
 * through callbacks into the fixture, which lets a test change both without touching its own
 * process. The git tests build on the same fixture and are skipped where git is not installed.
 */
#include "capabilities/legacy/legacy_command_runner.h"
#include "bridge/reply_channels.h"
#include "bridge_fakes.h"
#include "capabilities/legacy/legacy_command_actions.h"
#include "support/background_workers.h"
#include "support/clock.h"
#include "support/environment.h"
#include "support/spawn.h"
#include "support/utf8.h"
#include "test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <optional>
#include <unistd.h>

namespace zq {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

using testing::LegacyReply;

// Member order matters here: home reads temp, the runner refers to replies, and the actions refer
// to the runner, replies and clock. Destruction goes the other way, so the actions and runner are
// gone before the view and loop beneath them.
class LegacyCommandsTest : public ::testing::Test {
 protected:
  // Hands out one reply per call, in arrival order. The view is asked when the queue is empty, and
  // whatever it holds beyond the first reply waits in pending_ for later calls. After a timeout,
  // or for a script that does not parse, the failure is recorded and a default reply returned, so
  // the caller carries on and its own checks may fail too.
  LegacyReply next(double timeoutSeconds = 30) {
    if (pending_.empty()) {
      bool arrived = testing::spinUntil([&] { return view.scriptCount() > 0; }, timeoutSeconds);
      EXPECT_TRUE(arrived) << "no reply";
      for (auto& script : view.takeScripts()) pending_.push_back(script);
      if (pending_.empty()) return {};
    }
    std::string script = pending_.front();
    pending_.pop_front();
    auto reply = testing::parseLegacyReply(script);
    EXPECT_TRUE(reply) << script;
    return reply.value_or(LegacyReply{});
  }

  // Fits one run at a time: next() returns whichever reply comes first, so an answer left over
  // from an earlier run would be taken for this one.
  LegacyReply run(const std::string& name, const Json& params) {
    EXPECT_TRUE(actions.handle(name, params)) << name;
    return next();
  }

  // Old entries of the name are erased first, so the list never holds two values for it. The "="
  // is part of the match: setting PATH leaves a variable such as PATHEXT alone. Call it before
  // starting the run that should see the value.
  void setChildVariable(const std::string& name, const std::string& value) {
    std::erase_if(childEnv, [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
    childEnv.push_back(name + "=" + value);
  }

  static bool exists(const std::string& path) { return std::filesystem::exists(path); }

  GlibEventLoop loop;
  testing::RecordingWebView view;
  ReplyChannels replies{loop, [this] { return &view; }, {}};
  ManualClock clock;
  testing::TempDir temp;
  // A copy, so changes made for the children leave the test process's own environment as it was.
  std::vector<std::string> childEnv = ProcessEnvironment::shared().snapshot();
  std::string home = temp.path();
  // The callback reads childEnv when it is called, so a variable set after construction still
  // reaches later runs.
  LegacyCommandRunner runner{replies, [this] { return childEnv; }};
  LegacyCommandActions actions{runner, replies, clock, [this] { return home; }};

 private:
  // Replies already taken from the view but not yet returned by next().
  std::deque<std::string> pending_;
};

TEST(LegacyCommandParts, StrictUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The text with the NUL needs its explicit length of 3; built from the bare literal it would end
  // after "a" and test nothing special.
  const Case cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"中文 ✅ \xF0\x9F\x98\x80", true},
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // cut short
      {"\xE4\xB8\x41", false},      // bad continuation
  };
  // PrintToString escapes the bytes, so a failing case stays readable although it may not be valid
  // text.
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(LegacyCommandParts, ShellWordAndStamp) {
  EXPECT_EQ(LegacyCommandActions::shellWord("plain"), "'plain'");
  // A single quote cannot appear inside single quotes. The word is closed, an escaped quote
  // follows and the word is opened again, which gives 'it'\''s' once the C++ escapes are removed.
  EXPECT_EQ(LegacyCommandActions::shellWord("it's"), "'it'\\''s'");
  // Empty text must still yield a word; without the quotes the argument would vanish from the
  // command line.
  EXPECT_EQ(LegacyCommandActions::shellWord(""), "''");
  EXPECT_EQ(LegacyCommandActions::utcStamp(0), "1970-01-01 00:00:00 +0000");
  // The fraction is dropped, not rounded: 09.75 seconds is written as 09.
  EXPECT_EQ(LegacyCommandActions::utcStamp(1740816309.75), "2025-03-01 08:05:09 +0000");
}

TEST_F(LegacyCommandsTest, ReplyComposesOutputErrorAndStatus) {
  struct Case {
    std::string command;
    bool success;
    std::string data;
    std::string error;
  };
  // The rule behind the expectations: data is standard output, followed by a newline and standard
  // error when the latter has any text. So "out" and "err" give "out\nerr", while empty errors add
  // no newline. The error field repeats standard error for a failed run and stays empty for a
  // successful one. Success means exit status 0, so a run ended by a signal fails even with good
  // output.
  const Case cases[] = {
      {"printf 'out'; printf 'err' >&2", true, "out\nerr", ""},
      {"printf 'out\\n'; exit 1", false, "out\n", ""},
      {"printf 'o'; printf 'e\\n' >&2; exit 2", false, "o\ne\n", "e\n"},
      {"printf '\\377'; printf 'e' >&2", true, "\ne", ""},  // invalid UTF-8 output counts as ""
      {"printf 'o'; printf '\\377' >&2; exit 3", false, "o", ""},
      {"printf 'x'; kill -9 $$", false, "x", ""},            // ended by a signal
      {"printf '%s' \"it's \\\\n\"", true, "it's \\n", ""},  // quote and backslash-n survive
      {"printf '中文\\r\\n'", true, "中文\r\n", ""},
  };
  for (const auto& c : cases) {
    LegacyReply reply = run("executeCommand", {{"command", c.command}});
    EXPECT_EQ(reply.method, "executeCommand") << c.command;
    EXPECT_EQ(reply.success, c.success) << c.command;
    EXPECT_EQ(reply.data, c.data) << c.command;
    EXPECT_EQ(reply.error, c.error) << c.command;
  }
}

// Both amounts are far larger than a pipe holds, so the child can finish only while its two
// streams are being read.
TEST_F(LegacyCommandsTest, MegabytesOnBothStreamsAreDrainedTogether) {
  // Standard error is filled first: a reader that waited for the end of standard output before
  // reading standard error would hang here.
  LegacyReply reply = run("shellExec", {{"cmd",
                                         "head -c 2000000 /dev/zero | tr '\\0' e >&2;"
                                         " head -c 3000000 /dev/zero | tr '\\0' o"}});
  EXPECT_EQ(reply.method, "shellExec");
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.error, "");
  // 3000000 bytes of output, one newline and 2000000 bytes of errors. The size is asserted first
  // so that a wrong length stops here instead of printing megabytes from the comparison below.
  ASSERT_EQ(reply.data.size(), 5000001u);
  EXPECT_EQ(reply.data, std::string(3000000, 'o') + "\n" + std::string(2000000, 'e'));
}

TEST_F(LegacyCommandsTest, CommandLineFallbacks) {
  struct Case {
    const char* name;
    Json params;
    const char* data;
  };
  // Keys are tried in the order command, cmd, value, and the first one holding a string wins. A
  // number, a null or an array is passed over as if the key were absent, so the second case ends
  // at cmd and the third at value.
  const Case cases[] = {
      {"executeCommand", {{"command", "echo command"}, {"cmd", "echo cmd"}, {"value", "echo value"}}, "command\n"},
      {"executeCommand", {{"command", 5}, {"cmd", "echo cmd"}, {"value", "echo value"}}, "cmd\n"},
      {"shellExec", {{"command", nullptr}, {"cmd", {"echo"}}, {"value", "echo value"}}, "value\n"},
      {"shellExec", {{"value", "echo value"}}, "value\n"},
  };
  for (const auto& c : cases) {
    LegacyReply reply = run(c.name, c.params);
    EXPECT_EQ(reply.method, c.name);
    EXPECT_TRUE(reply.success) << c.params.dump();
    EXPECT_EQ(reply.data, c.data) << c.params.dump();
  }
}

TEST_F(LegacyCommandsTest, EmptyCommandRunsNothing) {
  // This file appears if a case wrongly falls through to its touch command, so its absence shows
  // that nothing ran.
  std::string marker = temp / "ran";
  const Json cases[] = {
      Json::object(),
      {{"command", 7}},
      {{"command", ""}, {"cmd", "touch '" + marker + "'"}},  // an empty text is taken, not skipped
      Json("touch '" + marker + "'"),                        // not a dictionary: no parameters
  };
  for (const auto& params : cases) {
    for (const char* name : {"executeCommand", "shellExec"}) {
      LegacyReply reply = run(name, params);
      EXPECT_EQ(reply.method, name);
      EXPECT_FALSE(reply.success);
      EXPECT_EQ(reply.data, "");
      EXPECT_EQ(reply.error, "命令为空") << params.dump();
    }
  }
  EXPECT_FALSE(exists(marker));
}

TEST_F(LegacyCommandsTest, ChildHasNullInputTheGivenEnvironmentAndNoHostDescriptors) {
  // The host's own standard input is an open pipe that never ends: a child that inherited it
  // would block in cat.
  int hostInput[2];
  ASSERT_EQ(::pipe(hostInput), 0);
  // Descriptor 0 is replaced for the whole test process, so the original is kept here to be put
  // back once the reply is in.
  int savedInput = ::dup(0);
  ASSERT_EQ(::dup2(hostInput[0], 0), 0);
  int hostFd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // A number below 3 would be one of the standard streams, which the child has anyway, and the
  // leak check would then prove nothing.
  ASSERT_GE(hostFd, 3);
  setChildVariable("ZQ_LEGACY_MARK", "set by the page");
  std::string fd = std::to_string(hostFd);
  EXPECT_TRUE(actions.handle("executeCommand", {{"command",
                                                 "readlink /proc/$$/fd/0; cat; echo \"$ZQ_LEGACY_MARK\";"
                                                 " test -e /proc/$$/fd/" +
                                                     fd + " && echo leaked || echo clean"}}));
  // A short limit, since a child stuck in cat would otherwise hold the test for the default 30
  // seconds. The write end of the pipe stays open until after this call, so no end of input can
  // rescue such a child.
  LegacyReply reply = next(5);
  ::dup2(savedInput, 0);
  for (int open : {savedInput, hostFd, hostInput[0], hostInput[1]}) ::close(open);
  EXPECT_TRUE(reply.success);
  // Null input ends at once, so cat adds nothing between the link target and the variable. The
  // last line is "clean" when the host's descriptor number does not exist in the shell.
  EXPECT_EQ(reply.data, "/dev/null\nset by the page\nclean\n");
}

TEST_F(LegacyCommandsTest, RunsProceedAtOnceAndAnswerInTheOrderTheyEnd) {
  // The first run is held until the second has answered: the second cannot wait behind it.
  testing::ReleaseFile release(temp / "release");
  // The two calls go straight to the runner, because run() would wait for the first answer before
  // starting the second.
  runner.runCmd(release.waitLine() + "; echo slow", "executeCommand");
  runner.runCmd("echo fast", "shellExec");
  LegacyReply first = next();
  EXPECT_EQ(first.method, "shellExec");
  EXPECT_EQ(first.data, "fast\n");
  // Releasing after the first answer fixes the order by events instead of by sleeping times.
  release.release();
  LegacyReply second = next();
  EXPECT_EQ(second.method, "executeCommand");
  EXPECT_EQ(second.data, "slow\n");
}

TEST_F(LegacyCommandsTest, RunProcPassesArgumentsUnchangedWithoutSearchingPath) {
  // No shell sees these arguments: the double space, the dollar sign and the quotes must come out
  // as they went in.
  runner.runProc("/bin/echo", {"a  b", "$HOME", "'q'"}, "executeCommand");
  LegacyReply reply = next();
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.data, "a  b $HOME 'q'\n");

  // A bare name is taken as a file path and not looked up in PATH, so the launch itself fails. The
  // system's message then goes to error, and data stays empty.
  runner.runProc("echo", {"x"}, "executeCommand");
  reply = next();
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.data, "");
  EXPECT_EQ(reply.error, "No such file or directory");
}

TEST_F(LegacyCommandsTest, NoWorkerToBeHadAnswersTheLaunchErrorAndStartsNothing) {
  // The pool's single worker is kept occupied, so the runner built on it below has none left for a
  // launch.
  testing::OneBusyWorker oneWorker;
  ASSERT_TRUE(oneWorker.busy());
  LegacyCommandRunner exhausted(
      replies, [this] { return childEnv; }, &oneWorker.pool);
  std::string marker = temp / "ran";
  exhausted.runCmd("touch '" + marker + "'", "shellExec");
  LegacyReply reply = next(5);
  // Released before the checks, so a failing one does not leave the worker held.
  oneWorker.release();
  EXPECT_EQ(reply.method, "shellExec");
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.error, std::strerror(EAGAIN));
  // The condition is never true, so this waits out the full 0.3 seconds and gives a command
  // started by mistake time to create its file.
  testing::spinUntil([] { return false; }, 0.3);
  EXPECT_FALSE(exists(marker));
}

// Each run's worker comes from the long share: a run past it is answered as a failed launch at
// once, and short work still finds a worker beside the running children.
TEST_F(LegacyCommandsTest, LongRunsNeverTakeTheWorkersOfShortWork) {
  BackgroundWorkers workers(std::chrono::seconds(10), 4, 2);
  LegacyCommandRunner limited(
      replies, [this] { return childEnv; }, &workers);
  std::string marker = temp / "third";
  // The two long runs hold their workers until the short work has run.
  testing::ReleaseFile release(temp / "release");
  limited.runCmd(release.waitLine(), "executeCommand");
  limited.runCmd(release.waitLine(), "executeCommand");
  limited.runCmd("touch '" + marker + "'", "shellExec");
  // Certain to be the third run's answer, as the two before it cannot end until the release file
  // is there.
  LegacyReply refused = next();
  EXPECT_EQ(refused.method, "shellExec");
  EXPECT_EQ(refused.error, std::strerror(EAGAIN));
  std::atomic<bool> shortRan{false};
  // Posted straight to the pool, past the runner, while both long runs still hold their workers.
  // The wait below also keeps shortRan alive until the job has set it.
  EXPECT_TRUE(workers.post([&] { shortRan = true; }));
  EXPECT_TRUE(testing::spinUntil([&] { return shortRan.load(); }, 10.0));
  release.release();
  // The two released runs may end in either order, so just their success is checked.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(next().success) << i;
  EXPECT_FALSE(exists(marker));
}

TEST_F(LegacyCommandsTest, AppleScriptAnswersItsLaunchError) {
  // Where the program exists the script would really run, and the expected launch error would not
  // come.
  if (exists("/usr/bin/osascript")) GTEST_SKIP() << "this system has osascript";
  // Even with no script given the launch is attempted: the empty object gets the same launch
  // error, not the message for an empty command.
  for (const Json& params : {Json{{"script", "beep"}}, Json{{"value", "beep"}}, Json::object()}) {
    LegacyReply reply = run("runAppleScript", params);
    EXPECT_EQ(reply.method, "runAppleScript");
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.data, "");
    EXPECT_EQ(reply.error, "No such file or directory");
  }
}

// Names must match exactly, including case: "gitstatus" is refused although gitStatus is a
// command. A refusal returns false and sends the page no reply.
TEST_F(LegacyCommandsTest, UnknownNamesAreNotHandled) {
  for (const char* name : {"readFile", "gitstatus", "GitLog", "git", "shell.run", ""}) {
    EXPECT_FALSE(actions.handle(name, Json::object())) << name;
  }
  EXPECT_EQ(view.scriptCount(), 0u);
}

// Runs git on temporary folders with an environment of its own, so the results do not hang on the
// configuration of the machine. A skip in SetUp also skips the test body.
class LegacyGitTest : public LegacyCommandsTest {
 protected:
  void SetUp() override {
    if (!exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
    // git reads its configuration from HOME: keep the user's own out of these runs.
    setChildVariable("HOME", home);
    // HOME covers the user's configuration; this variable makes git leave out the system-wide one
    // as well.
    setChildVariable("GIT_CONFIG_NOSYSTEM", "1");
  }

  // Prepares repositories without going through the commands under test. The identity and the
  // branch name are passed as -c options, which must stand before the subcommand; a later test
  // relies on the branch being "main". The ASSERT leaves this helper alone on failure, and the
  // calling test goes on.
  static void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "/usr/bin/git", "-c", "user.name=Tester", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(runAndWait(argv[0], argv), 0);
  }
};

TEST_F(LegacyGitTest, StatusWithoutFolderRunsInHome) {
  git({"init", "-q", home});
  // An untracked file shows up in the status, which proves which folder git ran in.
  testing::writeFile(temp / "home-marker.txt", "x");
  LegacyReply reply = run("gitStatus", Json::object());
  EXPECT_EQ(reply.method, "gitStatus");
  EXPECT_TRUE(reply.success) << reply.data;
  EXPECT_THAT(reply.data, HasSubstr("home-marker.txt"));
  EXPECT_EQ(reply.error, "");
}

TEST_F(LegacyGitTest, MissingFolderAnswersTheShellsMessage) {
  LegacyReply reply = run("gitStatus", {{"path", temp / "missing"}});
  EXPECT_FALSE(reply.success);
  EXPECT_THAT(reply.error, HasSubstr("cd: " + (temp / "missing") + ": No such file or directory"));
  EXPECT_THAT(reply.error, EndsWith("\n"));
  // The failed cd wrote nothing to standard output, so data is empty output, the joining newline
  // and the message.
  EXPECT_EQ(reply.data, "\n" + reply.error);
}

TEST_F(LegacyGitTest, FolderWithQuotesRunsGitThereAndNothingElse) {
  // Put between single quotes without escaping, this name would end the quoting, run touch and
  // open a new quote. The folder really exists, so correct quoting leads git into it.
  std::string folder = temp / "it's'; touch PWNED; echo '";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  git({"init", "-q", folder});
  git({"-C", folder, "commit", "-q", "--allow-empty", "-m", "first commit"});

  LegacyReply log = run("gitLog", {{"path", 7}, {"cwd", folder}});  // a number is no path
  EXPECT_TRUE(log.success) << log.data;
  EXPECT_THAT(log.data, MatchesRegex("[0-9a-f]+ first commit\n"));

  // A usable path wins over cwd; had the nonexistent folder been taken, the command would fail.
  LegacyReply branch = run("gitBranch", {{"path", folder}, {"cwd", "/nonexistent"}});
  EXPECT_TRUE(branch.success);
  EXPECT_EQ(branch.data, "* main\n");

  LegacyReply diff = run("gitDiff", {{"path", folder}});
  EXPECT_TRUE(diff.success);
  EXPECT_EQ(diff.data, "");

  // A touch that got loose would leave its file in the folder the shell was in at that moment, so
  // the likely ones are all looked at.
  for (const std::string& place : {temp.path(), folder, std::filesystem::current_path().string()}) {
    EXPECT_FALSE(exists(place + "/PWNED")) << place;
  }
}

TEST_F(LegacyGitTest, FoldersNamedLikeCdOptionsAreEnteredAsFolders) {
  // Relative folders resolve against the host's working folder, which the children inherit.
  const std::string work = temp / "work";
  ASSERT_TRUE(std::filesystem::create_directory(work));
  const std::string oldpwd = temp / "previous";
  // Both folders are made repositories with a marker file each. "cd -" would lead to OLDPWD and
  // "cd -P" without a folder to HOME, and git would succeed there, so the marker in the output is
  // what tells a wrong turn.
  for (const std::string& repo : {home, oldpwd}) {
    std::filesystem::create_directories(repo);
    git({"init", "-q", repo});
  }
  testing::writeFile(home + "/in-home.txt", "x");
  testing::writeFile(oldpwd + "/in-previous.txt", "x");
  setChildVariable("OLDPWD", oldpwd);
  setChildVariable("CDPATH", oldpwd);  // a relative folder must not be looked up there either
  // The same names are also created under the previous folder, so that a lookup through CDPATH
  // would find something and be noticed.
  for (const std::string name : {"-", "-P", "-L"}) {
    std::filesystem::create_directory(oldpwd + "/" + name);
    std::filesystem::create_directory(work + "/" + name);
    git({"init", "-q", work + "/" + name});
    testing::writeFile(work + "/" + name + "/in" + name + ".txt", "x");
  }
  // Restores the working folder in its destructor, so an early return from a failed ASSERT does
  // not leave later tests in a folder that is about to be deleted. The saved path is initialised
  // before the constructor body changes it.
  struct WorkingFolder {
    std::filesystem::path saved = std::filesystem::current_path();
    explicit WorkingFolder(const std::string& folder) { std::filesystem::current_path(folder); }
    ~WorkingFolder() { std::filesystem::current_path(saved); }
  };
  // Built in place, because the destructor of a temporary copy would change the folder back at
  // once. The optional lets the test leave early with reset().
  std::optional<WorkingFolder> inWork(std::in_place, work);

  for (const std::string name : {"-", "-P", "-L"}) {
    LegacyReply status = run("gitStatus", {{"path", name}});
    EXPECT_TRUE(status.success) << name << ": " << status.data;
    EXPECT_THAT(status.data, HasSubstr("in" + name + ".txt")) << name;
    EXPECT_THAT(status.data, Not(HasSubstr("in-home.txt"))) << name;
    EXPECT_THAT(status.data, Not(HasSubstr("in-previous.txt"))) << name;
  }
  // The base folder goes through the same kind of trap: the project must land in work/-/p and
  // work/-P/p.
  for (const std::string base : {"-", "-P"}) {
    LegacyReply created = run("createProject", {{"projectName", "p"}, {"basePath", base}});
    EXPECT_TRUE(created.success) << base << ": " << created.data << created.error;
    EXPECT_TRUE(exists(work + "/" + base + "/p/README.md")) << base;
  }
  inWork.reset();
  EXPECT_FALSE(exists(home + "/README.md"));
  EXPECT_FALSE(exists(oldpwd + "/README.md"));
}

TEST_F(LegacyGitTest, GitMessagesArriveInDataNotError) {
  // Not a repository: git fails, its complaint goes to data through the merge.
  LegacyReply reply = run("gitPull", {{"path", temp.path()}});
  EXPECT_EQ(reply.method, "gitPull");
  EXPECT_FALSE(reply.success);
  EXPECT_THAT(reply.data, HasSubstr("not a git repository"));
  // Unlike the failed cd, git has its standard error joined to standard output, so nothing is left
  // for the error field although the run failed.
  EXPECT_EQ(reply.error, "");
}

TEST_F(LegacyGitTest, CreateProjectTwiceReplacesTheFiles) {
  clock.wall = 1740816309;  // 2025-03-01 08:05:09 UTC
  // Spaces, quotes, a command substitution and a trailing option-like "-n" all have to survive as
  // plain text, both in the folder name and in the README heading.
  const std::string name = "my 'proj' $(touch PWNED) -n";
  const std::string folder = temp / name;
  const Json params = {{"projectName", name}, {"basePath", temp.path()}};

  LegacyReply first = run("createProject", params);
  EXPECT_EQ(first.method, "createProject");
  EXPECT_TRUE(first.success) << first.data;
  EXPECT_THAT(first.data, HasSubstr("Initialized empty Git repository"));
  EXPECT_THAT(first.data, EndsWith("OK\n"));
  const std::string readme = "# " + name + "\n创建时间: 2025-03-01 08:05:09 +0000\n";
  EXPECT_EQ(testing::readFile(folder + "/README.md"), readme);
  EXPECT_EQ(testing::readFile(folder + "/.gitignore"), ".DS_Store\n");

  // Longer than the new content, so a write that did not cut the file first would leave a tail
  // behind.
  testing::writeFile(folder + "/README.md", "old text that is longer than the new one\n");
  testing::writeFile(folder + "/.gitignore", "old\n");
  // A different time shows that the second README was written anew and not kept.
  clock.wall = 0;
  LegacyReply second = run("createProject", params);
  EXPECT_TRUE(second.success) << second.data;
  EXPECT_THAT(second.data, HasSubstr("Reinitialized existing Git repository"));
  EXPECT_THAT(second.data, EndsWith("OK\n"));
  EXPECT_EQ(testing::readFile(folder + "/README.md"), "# " + name + "\n创建时间: 1970-01-01 00:00:00 +0000\n");
  EXPECT_EQ(testing::readFile(folder + "/.gitignore"), ".DS_Store\n");

  EXPECT_FALSE(exists(temp / "PWNED"));
  EXPECT_FALSE(exists(folder + "/PWNED"));
}

TEST_F(LegacyCommandsTest, CreateProjectWithoutGitStopsBeforeTheFiles) {
  std::filesystem::create_directory(temp / "emptybin");
  // An existing but empty folder as the whole PATH means git cannot be found, whether it is
  // installed or not.
  setChildVariable("PATH", temp / "emptybin");
  LegacyReply reply = run("createProject", {{"projectName", "p"}, {"basePath", temp / "deep/er"}});
  EXPECT_FALSE(reply.success);
  EXPECT_THAT(reply.data, HasSubstr("git: command not found"));
  EXPECT_THAT(reply.data, Not(HasSubstr("OK")));
  EXPECT_EQ(reply.error, "");
  // With this PATH no mkdir can be found either, so making the folder and its missing parents must
  // not depend on such a lookup.
  EXPECT_TRUE(std::filesystem::is_directory(temp / "deep/er/p"));  // the folder comes first
  EXPECT_FALSE(exists(temp / "deep/er/p/README.md"));
}

TEST_F(LegacyCommandsTest, CreateProjectParameterAndFolderErrors) {
  // Either key missing, a name that is not a string, and parameters that are not a dictionary all
  // end in the same message.
  const Json missing[] = {
      {{"projectName", "x"}},
      {{"basePath", temp.path()}},
      {{"projectName", 1}, {"basePath", temp.path()}},
      Json("x"),
  };
  for (const auto& params : missing) {
    LegacyReply reply = run("createProject", params);
    EXPECT_EQ(reply.method, "createProject");
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.error, "缺少项目名或路径") << params.dump();
  }

  // A plain file as the base makes creating the folder fail, and that system message comes back in
  // error with no output.
  testing::writeFile(temp / "file", "x");
  LegacyReply reply = run("createProject", {{"projectName", "p"}, {"basePath", temp / "file"}});
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.data, "");
  EXPECT_EQ(reply.error, "Not a directory");
}

}  // namespace
}  // namespace zq
