/*
 * Runs real shell commands through `ShellRunner` and checks what the page would receive, from exit
 * codes and output to timeouts, cancelling, PATH and refused starts. A request goes in under an
 * id; its answer comes back through `ReplyChannels` as a script recorded by the fake web view,
 * which `collect` parses into `received_` and `await` polls for. Requests are asynchronous, so a
 * test can send several first and await them in another order. Some cases build a second runner on
 * the same reply channels, to give it its own output limit, worker pool or lifetime. Process state
 * is read from `/proc`, which ties those checks to Linux.
 */
#include "capabilities/shell/shell_runner.h"

#include "bridge/reply_channels.h"
#include "capabilities/shell/shell_execution.h"
#include "support/background_workers.h"
#include "support/environment.h"
#include "support/utf8.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace zq {
namespace {

using testing::TempDir;
using SteadyClock = std::chrono::steady_clock;

// The tests compare this folder only as text at the head of the PATH, so nothing has to exist
// there.
constexpr const char* kExecutableFolder = "/opt/zq-test/bin";

// A default `Reply` is also what `await` returns after a time-out: null data, no error. A check
// that only looks for a missing error would therefore accept it, but the test has already been
// marked as failed.
struct Reply {
  Json data;  // null when absent
  std::optional<std::string> error;
  double after = 0;  // seconds from the request to the reply reaching the web view
};

// Drives the runner the way the page does and collects the namespaced replies from the web view.
class ShellRunnerTest : public ::testing::Test {
 protected:
  // The initializers use `loop_`, `view_` and `dataDir_`, so those members have to stay declared
  // above `replies_` and `runner_`.
  ShellRunnerTest()
      : replies_(loop_, [this] { return &view_; }, {}),
        runner_(std::make_unique<ShellRunner>(
            replies_, [this](const std::string& line) { logged_.push_back(line); }, kExecutableFolder,
            dataDir_.path())) {}

  void run(const std::string& id, const Json& params) {
    sentAt_[id] = SteadyClock::now();
    runner_->runShell(id, params);
  }
  // Without a timeout the key is left out of the params altogether, rather than sent as null or 0.
  void runLine(const std::string& id, const std::string& line, std::optional<double> timeout = std::nullopt) {
    Json params = {{"command", "/bin/sh"}, {"args", {"-c", line}}};
    if (timeout) params["timeout"] = *timeout;
    run(id, params);
  }

  // Waits for the reply to `id`.
  Reply await(const std::string& id, double timeout = 10.0) {
    // Each poll stores every reply that has come in, not just the wanted one, so replies to other
    // ids are kept for a later `await`.
    bool arrived = testing::spinUntil(
        [&] {
          collect();
          return received_.count(id) > 0;
        },
        timeout);
    if (!arrived) {
      // A fatal gtest assertion needs a function returning void, so the failure is recorded here
      // and the test goes on with an empty reply.
      ADD_FAILURE() << "no reply to " << id;
      return {};
    }
    return received_[id];
  }
  Reply runAndAwait(const std::string& line, std::optional<double> timeout = std::nullopt) {
    std::string id = "r" + std::to_string(++counter_);
    runLine(id, line, timeout);
    return await(id);
  }
  // Stays void because the `ASSERT_` macros return from it. A malformed script ends this call with
  // a fatal failure, but the calling test continues.
  void collect() {
    for (const auto& script : view_.takeScripts()) {
      const std::string prefix = "window.__nativeBridgeCallback(";
      ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
      // Cuts off the prefix and the closing parenthesis, leaving the JSON argument:
      // `window.__nativeBridgeCallback({"id":"ls"})` becomes `{"id":"ls"}`.
      auto parsed = parseJson(script.substr(prefix.size(), script.size() - prefix.size() - 1));
      ASSERT_TRUE(parsed) << script;
      Reply reply;
      std::string id = (*parsed)["id"];
      if (parsed->contains("data")) reply.data = (*parsed)["data"];
      if (parsed->contains("error")) reply.error = (*parsed)["error"].get<std::string>();
      // Only ids with an entry in `sentAt_` are timed; for others `after` stays 0. The clock is
      // read when the script is collected, so the value can exceed the true delay but not fall
      // short of it.
      if (sentAt_.count(id)) {
        reply.after = std::chrono::duration<double>(SteadyClock::now() - sentAt_[id]).count();
      }
      // A second reply under the same id replaces the first, and entries stay for the whole test,
      // so each request in a test needs an id of its own.
      received_[id] = reply;
    }
  }

  // Members are destroyed in reverse order: `runner_` goes before `logged_`, which its log
  // callback writes to, and before `replies_`, which it answers through.
  GlibEventLoop loop_;
  testing::RecordingWebView view_;
  TempDir dataDir_;
  ReplyChannels replies_;
  std::vector<std::string> logged_;
  std::unique_ptr<ShellRunner> runner_;
  std::map<std::string, Reply> received_;
  std::map<std::string, SteadyClock::time_point> sentAt_;
  int counter_ = 0;
};

// A zombie counts as gone, since it has ended and merely waits to be reaped. The state letter
// follows the name in parentheses, as in `12 (sleep) Z 1`; the last `)` is searched for because a
// process name may itself contain one.
bool processGone(pid_t pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The arguments are joined unquoted into `ls -la my dir`, so `ls` looks for two names, `my` and
// `dir`, and reports each of them missing with exit code 2.
TEST_F(ShellRunnerTest, JoinsArgsWithBlanksForTheShellToSplitAgain) {
  run("ls", {{"command", "ls"}, {"args", {"-la", "my dir"}}});
  Reply reply = await("ls");
  ASSERT_FALSE(reply.error);
  EXPECT_EQ(reply.data["exitCode"], 2);
  std::string err = reply.data["stderr"];
  EXPECT_NE(err.find("'my'"), std::string::npos) << err;
  EXPECT_NE(err.find("'dir'"), std::string::npos) << err;
  EXPECT_EQ(reply.data["stdout"], "");
  EXPECT_EQ(reply.data["backgroundKilled"], false);
  EXPECT_FALSE(reply.data.contains("truncated"));
  EXPECT_EQ(logged_, std::vector<std::string>{"[Shell] ls -la my dir"});
}

TEST_F(ShellRunnerTest, SpecialFormsOfBinSh) {
  // Only the argument right after `-c` becomes the line; the trailing `x` has no effect on it.
  run("two", {{"command", "/bin/sh"}, {"args", {"-c", "echo a; echo b", "x"}}});
  run("alone", {{"command", "/bin/sh"}, {"args", {"-c"}}});
  run("empty", {{"command", "/bin/sh"}, {"args", {"-c", ""}}});
  run("pwd", {{"command", "pwd"}, {"args", Json::array()}});
  Reply two = await("two");
  EXPECT_EQ(two.data["stdout"], "a\nb\n");
  EXPECT_EQ(two.data["exitCode"], 0);
  Reply alone = await("alone");  // runs the line "/bin/sh -c", which lacks its argument
  EXPECT_NE(alone.data["exitCode"], 0);
  EXPECT_NE(alone.data["stderr"], "");
  // Comparing the whole object also proves that no further key, such as `truncated`, is present.
  Reply empty = await("empty");
  EXPECT_EQ(empty.data, (Json{{"exitCode", 0}, {"stdout", ""}, {"stderr", ""}, {"backgroundKilled", false}}));
  Reply pwd = await("pwd");
  EXPECT_EQ(pwd.data["stdout"], std::filesystem::current_path().string() + "\n");
  // The log is expected in the order of the requests, although the four runs may finish in any
  // order.
  EXPECT_EQ(logged_,
            (std::vector<std::string>{"[Shell] echo a; echo b", "[Shell] /bin/sh -c", "[Shell] ", "[Shell] pwd"}));
}

TEST_F(ShellRunnerTest, BadParametersAndRefusedLinesRunNothing) {
  run("noargs", {{"command", "ls"}});
  run("numbers", {{"command", "ls"}, {"args", {"-l", 5}}});
  run("nocommand", {{"command", 5}, {"args", Json::array()}});
  run("null", Json());
  run("refused", {{"command", "rm"}, {"args", {"-rf", "/"}}});
  // The line of "/bin/sh -c ''" is empty, so the policy sees the joined form.
  run("joined", {{"command", "/bin/sh"}, {"args", {"-c", "", "shutdown"}}});
  // A missing list, a non-string argument, a non-string command and null params all get the same
  // error.
  for (const char* id : {"noargs", "numbers", "nocommand", "null"}) {
    Reply reply = await(id);
    EXPECT_EQ(reply.error, "缺少command/args") << id;
    EXPECT_TRUE(reply.data.is_null()) << id;
  }
  EXPECT_EQ(await("refused").error, "命令被安全策略拦截: rm 系统目录: /");
  EXPECT_EQ(await("joined").error, "命令被安全策略拦截: shutdown");
  // A line is logged only once it has passed both the parameter check and the policy.
  EXPECT_TRUE(logged_.empty());
}

TEST_F(ShellRunnerTest, ExitCodesFollowTheShellConvention) {
  EXPECT_EQ(runAndAwait("exit 3").data["exitCode"], 3);
  // A shell killed by signal n is reported as 128 + n, here 128 + 9 = 137.
  EXPECT_EQ(runAndAwait("kill -9 $$").data["exitCode"], 137);
}

TEST_F(ShellRunnerTest, CancelPathKillsARunningCommand) {
  run("sleep", {{"command", "sleep"}, {"args", {"30"}}});
  // A cancel acts on the tracked groups, so the test waits for the group to be registered; sent
  // earlier, it could find nothing to kill.
  ASSERT_TRUE(testing::spinUntil([&] { return !runner_->registry().trackedGroups().empty(); }));
  auto start = SteadyClock::now();
  runner_->cancelPath("cancel");
  // The clock is read as soon as `cancelPath` returns, so this measures how long the call itself
  // blocks its caller.
  EXPECT_GE(std::chrono::duration<double>(SteadyClock::now() - start).count(), 0.45);
  EXPECT_EQ(await("cancel").data, (Json{{"ok", true}}));
  Reply sleep = await("sleep");
  ASSERT_FALSE(sleep.error);
  // 143 is 128 + 15, SIGTERM. A cancelled run is answered with data like a finished one, unlike a
  // timed-out run, which gets an error.
  EXPECT_EQ(sleep.data["exitCode"], 143);
}

TEST(ShellTimeout, EffectiveValueAndErrorText) {
  struct Case {
    Json timeout;
    std::optional<double> seconds;
    const char* error;
  };
  // Positive numbers are held between 1 and 3600 seconds, while zero, negatives and non-numbers
  // mean no timeout. The message drops the fraction although the timeout keeps it: 2.9 waits 2.9 s
  // but reads `2s`.
  for (const auto& c : std::vector<Case>{{0.2, 1.0, "命令超时(1s): sleep"},
                                         {2.9, 2.9, "命令超时(2s): sleep"},
                                         {1, 1.0, "命令超时(1s): sleep"},
                                         {5000, 3600.0, "命令超时(3600s): sleep"},
                                         {0, std::nullopt, nullptr},
                                         {-3, std::nullopt, nullptr},
                                         {"5", std::nullopt, nullptr},
                                         {true, std::nullopt, nullptr},
                                         {Json(), std::nullopt, nullptr}}) {
    Json params = {{"command", "sleep"}, {"args", {"5"}}};
    if (!c.timeout.is_null()) params["timeout"] = c.timeout;
    auto seconds = ShellRunner::effectiveTimeout(params);
    EXPECT_EQ(seconds, c.seconds) << c.timeout;
    // Cases without a timeout carry a null `error`, which must not reach the text comparison.
    if (seconds) {
      EXPECT_EQ(shellTimeoutErrorText(*seconds, "sleep"), c.error);
    }
  }
}

// The slow cases run side by side so the suite stays short.
TEST_F(ShellRunnerTest, TimeOutsKillTheWholeGroup) {
  std::string bgPid = dataDir_ / "bg.pid";
  std::string stubbornPid = dataDir_ / "stubborn.pid";
  run("plain", {{"command", "sleep"}, {"args", {"5"}}, {"timeout", 1}});
  run("short", {{"command", "sleep"}, {"args", {"5"}}, {"timeout", 0.2}});  // raised to 1 s
  // An ignored signal stays ignored across exec, so the `sleep` shrugs off SIGTERM just as its
  // shell does, and only SIGKILL ends the group.
  runLine("ignoresTerm", "trap '' TERM; sleep 30", 1);
  // The shell exits at once, but the background `sleep` has inherited the output pipes, which
  // keeps the run going until its deadline.
  runLine("background", "sleep 30 & echo $! > " + bgPid, 1);
  // A background member ignoring SIGTERM after its shell has ended is killed at the end of the
  // grace period too.
  runLine("bgIgnoresTerm", "(trap '' TERM; exec sleep 30) & echo $! > " + stubbornPid, 1);

  Reply plain = await("plain");
  EXPECT_EQ(plain.error, "命令超时(1s): sleep");
  EXPECT_TRUE(plain.data.is_null());
  EXPECT_GT(plain.after, 0.9);
  Reply shortOne = await("short");
  EXPECT_EQ(shortOne.error, "命令超时(1s): sleep");
  EXPECT_GT(shortOne.after, 0.9);

  Reply background = await("background");
  // The message names the `command` parameter, not the line that was run.
  EXPECT_EQ(background.error, "命令超时(1s): /bin/sh");
  EXPECT_GT(background.after, 0.9);
  EXPECT_TRUE(processGone(std::stoi(testing::readFile(bgPid))));

  Reply ignoresTerm = await("ignoresTerm");
  EXPECT_EQ(ignoresTerm.error, "命令超时(1s): /bin/sh");
  EXPECT_GT(ignoresTerm.after, 2.8);  // deadline + 2 s of grace, then SIGKILL

  Reply bgIgnoresTerm = await("bgIgnoresTerm");
  EXPECT_EQ(bgIgnoresTerm.error, "命令超时(1s): /bin/sh");
  EXPECT_GT(bgIgnoresTerm.after, 2.8);
  pid_t stubborn = std::stoi(testing::readFile(stubbornPid));
  // Unlike the check on `bgPid`, this one allows the process some time to disappear after the
  // reply.
  EXPECT_TRUE(testing::spinUntil([&] { return processGone(stubborn); }, 10.0));
  EXPECT_TRUE(runner_->registry().trackedGroups().empty());
}

TEST_F(ShellRunnerTest, BackgroundChildren) {
  // Lets the test decide when the background member of `holds` ends, instead of relying on a sleep
  // of the right length.
  testing::ReleaseFile release(dataDir_ / "release");
  // Holding the inherited output: the run waits for it, here until the test lets it end.
  runLine("holds", "(" + release.waitLine() + ") & echo started");
  // Detached from the output: the run ends with the shell and the sleep is killed then.
  runLine("detached", "sleep 30 >/dev/null 2>&1 & echo started");
  Reply detached = await("detached");
  EXPECT_EQ(detached.data["stdout"], "started\n");
  EXPECT_EQ(detached.data["backgroundKilled"], true);
  // Picks up whatever has arrived so far, so that the absence of `holds` is judged on current
  // replies.
  collect();
  EXPECT_EQ(received_.count("holds"), 0u) << "the run ended while its background member held the output";
  release.release();
  Reply holds = await("holds");
  EXPECT_EQ(holds.data["stdout"], "started\n");
  // The member ended by itself once released, so there was nothing left to kill.
  EXPECT_EQ(holds.data["backgroundKilled"], false);
}

TEST_F(ShellRunnerTest, RunsProceedSideBySide) {
  // Each run holds until the test lets them go: all four can only have started if none waits
  // behind another.
  testing::ReleaseFile release(dataDir_ / "release");
  auto started = [&](int i) { return dataDir_ / ("started" + std::to_string(i)); };
  for (int i = 0; i < 4; ++i) runLine("s" + std::to_string(i), "touch '" + started(i) + "'; " + release.waitLine());
  // A non-fatal check on purpose: after a failure the test still has to reach `release`, or the
  // runs would go on waiting.
  EXPECT_TRUE(testing::waitFor(
      [&] {
        for (int i = 0; i < 4; ++i) {
          if (!std::filesystem::exists(started(i))) return false;
        }
        return true;
      },
      30))
      << "the runs did not all start";
  release.release();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(await("s" + std::to_string(i)).data["exitCode"], 0) << i;
}

TEST_F(ShellRunnerTest, OutputArrivesWholeAndInvalidUtf8AsEmpty) {
  // 200000 bytes exceed the usual 64 KiB pipe buffer on Linux, so the output must be read while
  // the command is still writing.
  Reply big = runAndAwait("head -c 200000 /dev/zero | tr '\\0' a; echo done >&2");
  EXPECT_EQ(big.data["stdout"], std::string(200000, 'a'));
  EXPECT_EQ(big.data["stderr"], "done\n");
  // Octal 377 is the byte 0xFF, which is not valid in UTF-8. It empties the whole of stdout,
  // including the valid `ok`, while stderr is judged separately and kept.
  Reply invalid = runAndAwait("printf 'ok\\377'; printf '\\303\\251' >&2");
  EXPECT_EQ(invalid.data["stdout"], "");
  EXPECT_EQ(invalid.data["stderr"], "\xC3\xA9");
}

TEST_F(ShellRunnerTest, OutputPastTheBoundIsDrainedAndCut) {
  // The last argument bounds the kept output at 1000 bytes.
  ShellRunner small(replies_, {}, kExecutableFolder, dataDir_.path(), 1000);
  sentAt_["cut"] = SteadyClock::now();
  small.runShell("cut",
                 {{"command", "/bin/sh"}, {"args", {"-c", "head -c 5000000 /dev/zero | tr '\\0' a; echo done >&2"}}});
  // "x" then two-byte characters: the bound falls inside one, which is dropped whole.
  small.runShell("utf8", {{"command", "/bin/sh"},
                          {"args",
                           {"-c",
                            "printf x; i=0; while [ $i -lt 1000 ]; do printf '\\303\\251'; "
                            "i=$((i+1)); done"}}});
  Reply cut = await("cut");
  EXPECT_EQ(cut.data["stdout"], std::string(1000, 'a'));
  // The command reached its last step, so the excess was read and discarded; a pipe left unread
  // would have blocked the writer.
  EXPECT_EQ(cut.data["stderr"], "done\n");
  EXPECT_EQ(cut.data["truncated"], true);
  EXPECT_EQ(cut.data["exitCode"], 0);
  Reply utf8 = await("utf8");
  std::string text = utf8.data["stdout"];
  // The command writes 1 + 2 × 1000 = 2001 bytes. The first 1000 hold `x`, 499 whole characters
  // and half of another; without that half, 1 + 998 = 999 remain.
  EXPECT_EQ(text.size(), 999u);
  EXPECT_EQ(text.substr(0, 3), "x\xC3\xA9");
  EXPECT_EQ(text.substr(997), "\xC3\xA9");
  EXPECT_EQ(utf8.data["truncated"], true);
}

TEST_F(ShellRunnerTest, ChildSeesNoHostDescriptor) {
  // A listening socket without close-on-exec: only closing every descriptor above 2 keeps it out.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The trailing `true` keeps `ls` from being the last command, which some shells exec in their
  // own place. `$$` would then name `ls` itself, with its extra descriptor for the directory being
  // listed.
  Reply reply = runAndAwait("ls -l /proc/$$/fd; true");
  ::close(listener);
  std::string listing = reply.data["stdout"];
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  std::istringstream lines(listing);
  std::vector<std::string> fds;
  // Turns a line ending in `0 -> /dev/null` into `0 /dev/`: the word before the arrow, then the
  // first five characters of the target. This hides pipe numbers, which differ from run to run.
  // Lines without an arrow, such as the total, are skipped.
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto space = line.rfind(' ', arrow - 1);
    fds.push_back(line.substr(space + 1, arrow - space - 1) + " " + line.substr(arrow + 4, 5));
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/", "1 pipe:", "2 pipe:"})) << listing;
}

TEST_F(ShellRunnerTest, EnrichedPathLeadsWithTheExecutableFolder) {
  auto saved = ProcessEnvironment::shared().get("PATH");
  // Holds an empty entry and a duplicate, both of which the enriched path has to drop.
  ProcessEnvironment::shared().set("PATH", "/usr/bin::/usr/bin:/custom");
  std::string path = runner_->enrichedPATH();
  Reply echoed = runAndAwait("echo \"$PATH\"");
  // Restored only after the command has answered, and before the checks, because the environment
  // is shared by the whole process.
  if (saved) ProcessEnvironment::shared().set("PATH", *saved);
  // The order is the executable folder, four fixed folders, the process's own entries, then those
  // standard system folders not yet listed; `/usr/bin` therefore keeps its earlier place.
  EXPECT_EQ(path,
            "/opt/zq-test/bin:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:"
            "/usr/bin:/custom:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(echoed.data["stdout"], path + "\n");
  EXPECT_EQ(ShellRunner::enrichedPATHFrom("", std::nullopt),
            "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin");
  // Entries are compared as plain text: `/usr/bin/` and `/usr/bin` both stay, while the second
  // `/b` is dropped.
  EXPECT_EQ(ShellRunner::enrichedPATHFrom("/b", std::string("/usr/bin/:/b")),
            "/b:/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:/usr/bin/:/usr/bin:/bin:"
            "/usr/sbin:/sbin");
}

TEST_F(ShellRunnerTest, WhichFindsProgramsOnThePath) {
  runner_->whichCmd("sh", {{"command", "sh"}});
  runner_->whichCmd("none", {{"command", "zq-no-such-program-x"}});
  runner_->whichCmd("missing", {{"command", 1}});
  Reply sh = await("sh");
  std::string path = sh.data["path"];
  EXPECT_EQ(sh.data["found"], true);
  EXPECT_EQ(path.substr(path.size() - 3), "/sh");
  EXPECT_EQ(::access(path.c_str(), X_OK), 0);
  // A program that isn't found is a normal answer with an empty path; only a bad `command`
  // parameter gives an error.
  EXPECT_EQ(await("none").data, (Json{{"found", false}, {"path", ""}}));
  EXPECT_EQ(await("missing").error, "缺少command");

  // Without a PATH of its own the process lends which the enriched one.
  auto saved = ProcessEnvironment::shared().get("PATH");
  ProcessEnvironment::shared().unset("PATH");
  runner_->whichCmd("nopath", {{"command", "sh"}});
  if (saved) ProcessEnvironment::shared().set("PATH", *saved);
  EXPECT_EQ(await("nopath").data["found"], true);
}

TEST_F(ShellRunnerTest, NoWorkerToBeHadAnswersAFailedStartAndRunsNothing) {
  testing::OneBusyWorker oneWorker;
  ASSERT_TRUE(oneWorker.busy());
  ShellRunner exhausted(replies_, {}, kExecutableFolder, dataDir_.path(), ShellRunner::kDefaultOutputLimit,
                        &oneWorker.pool);
  std::string marker = dataDir_ / "ran";
  exhausted.runShell("x", {{"command", "touch"}, {"args", {marker}}});
  Reply reply = await("x");
  // Freed before the wait below, so a run that had been queued rather than refused would now get
  // the worker and leave its marker.
  oneWorker.release();
  EXPECT_EQ(reply.error, "无法启动 shell: " + std::string(std::strerror(EAGAIN)));
  EXPECT_TRUE(reply.data.is_null());
  // The condition is never true, so this simply spins for the full 0.3 s.
  testing::spinUntil([] { return false; }, 0.3);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Runs hold their workers from the long share only: runs past it are refused as failed starts at
// once, and a short action (a file read) still finds a worker.
TEST_F(ShellRunnerTest, LongRunsNeverTakeTheWorkersOfShortActions) {
  // The last argument is the long share: of the six runs below, the first three take it and the
  // other three are refused.
  BackgroundWorkers workers(std::chrono::seconds(10), 6, 3);
  ShellRunner runner(replies_, {}, kExecutableFolder, dataDir_.path(), ShellRunner::kDefaultOutputLimit, &workers);
  for (int i = 0; i < 6; ++i) runner.runShell("long" + std::to_string(i), {{"command", "sleep"}, {"args", {"30"}}});
  for (int i = 3; i < 6; ++i) {
    EXPECT_EQ(await("long" + std::to_string(i)).error, "无法启动 shell: " + std::string(std::strerror(EAGAIN)));
  }
  // Atomic because a worker thread sets it while the test thread polls it.
  std::atomic<bool> shortRan{false};
  EXPECT_TRUE(workers.post([&] { shortRan = true; }));
  EXPECT_TRUE(testing::spinUntil([&] { return shortRan.load(); }, 10.0));

  // All three groups must be tracked before the cancel, or one still starting could be missed and
  // sleep on for its 30 s.
  ASSERT_TRUE(testing::spinUntil([&] { return runner.registry().trackedGroups().size() == 3; }));
  runner.cancelPath("cancel");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(await("long" + std::to_string(i)).data["exitCode"], 143) << i;
}

TEST_F(ShellRunnerTest, NoReplyOnceTheRunnerIsGone) {
  {
    // Destroyed at the end of this block while its command is still sleeping. The reply channels
    // belong to the fixture and live on, so a late reply would still show up in the view.
    ShellRunner shortLived(replies_, {}, kExecutableFolder, dataDir_.path());
    shortLived.runShell("late", {{"command", "sleep"}, {"args", {"0.3"}}});
  }
  // Outlasts the 0.3 s command by a wide margin, giving an unwanted reply time to arrive.
  testing::spinUntil([] { return false; }, 1.0);
  collect();
  EXPECT_EQ(received_.count("late"), 0u);
}

TEST(ShellExecution, Utf8Checks) {
  // One character of each encoded length, from one byte to four.
  EXPECT_TRUE(isValidUtf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"));
  // In order: a byte UTF-8 does not use, two overlong forms, a surrogate, a value above U+10FFFF
  // and a lead byte without its continuation.
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3"}) {
    EXPECT_FALSE(isValidUtf8(bad)) << bad;
  }
  // `\xE4` announces three bytes but only two are there, so both go; the complete character
  // further down is left alone.
  std::string cut = "a\xE4\xB8";
  dropIncompleteUtf8Tail(cut);
  EXPECT_EQ(cut, "a");
  std::string whole = "a\xE4\xB8\xAD";
  dropIncompleteUtf8Tail(whole);
  EXPECT_EQ(whole, "a\xE4\xB8\xAD");
}

}  // namespace
}  // namespace zq
