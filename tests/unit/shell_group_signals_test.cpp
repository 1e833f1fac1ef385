// A run's process-group id is the pid of its shell. Once the shell is reaped and the group has
// emptied, the number can lead someone else's group, so no signal may go to it after the reap:
// these tests send every signal through a recorder that notes whether the shell (a child of this
// test process) had been reaped by then.
#include "capabilities/shell/process_group_registry.h"
#include "capabilities/shell/shell_execution.h"
#include "support/environment.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace zq {
namespace {

using testing::TempDir;

struct SentSignal {
  pid_t target;
  int signal;
  bool leaderReaped;
};

class SignalRecorder {
 public:
  ProcessGroupRegistry::SignalSender sender() {
    return [this](pid_t target, int signal) {
      pid_t leader = target < 0 ? -target : target;
      siginfo_t info{};
      // ECHILD: no such child any more, so it has been reaped.
      bool reaped =
          ::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        sent_.push_back({target, signal, reaped});
      }
      return ::kill(target, signal);
    };
  }
  std::vector<SentSignal> to(pid_t pgid) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<SentSignal> out;
    for (const auto& s : sent_) {
      if (s.target == -pgid) out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<SentSignal> sent_;
};

ShellJob jobFor(const std::string& line, std::optional<double> timeout = std::nullopt) {
  ShellJob job;
  job.commandLine = line;
  job.command = "/bin/sh";
  job.timeoutSeconds = timeout;
  job.environment = ProcessEnvironment::shared().snapshot();
  job.outputLimit = 1 << 20;
  return job;
}

bool childReaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// 'Z' for a zombie, 0 when there is no such process.
char processState(pid_t pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

pid_t pidFrom(const std::string& path) {
  pid_t pid = 0;
  testing::spinUntil([&] {
    std::string text = testing::readFile(path);
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stoi(text);
    return true;
  });
  return pid;
}

// A tracked group other than `known`; 0 when none shows up.
pid_t awaitTrackedGroup(ProcessGroupRegistry& registry, pid_t known = 0) {
  pid_t pgid = 0;
  testing::spinUntil([&] {
    for (pid_t group : registry.trackedGroups()) {
      if (group != known) pgid = group;
    }
    return pgid != 0;
  });
  return pgid;
}

// The signals that do something (signal 0 only probes).
std::vector<int> realSignals(const std::vector<SentSignal>& sent) {
  std::vector<int> out;
  for (const auto& s : sent) {
    if (s.signal != 0) out.push_back(s.signal);
  }
  return out;
}

void expectNoneAfterTheReap(const std::vector<SentSignal>& sent, const char* what) {
  for (const auto& s : sent) {
    EXPECT_FALSE(s.leaderReaped) << what << ": signal " << s.signal << " to group " << -s.target
                                 << " after its shell was reaped";
  }
}

TEST(ShellGroupSignals, TimeOutWhileASetsidChildKeepsThePipesSignalsOnlyTheUnreapedGroup) {
  TempDir dir;
  SignalRecorder recorder;
  ProcessGroupRegistry registry(dir.path(), Clock::system(), recorder.sender());
  // The shell exits at once and its group empties; the setsid child, in a session of its own,
  // holds both pipes until the deadline.
  const std::string pidFile = dir / "setsid.pid";
  auto run = std::async(std::launch::async, [&] {
    return executeShellJob(jobFor("setsid sleep 30 & echo $! > " + pidFile + "; exit 0", 1), registry);
  });
  pid_t pgid = awaitTrackedGroup(registry);
  ASSERT_GT(pgid, 1);
  pid_t setsidChild = pidFrom(pidFile);
  ShellOutcome outcome = run.get();
  ::kill(setsidChild, SIGKILL);

  EXPECT_EQ(outcome.error, "命令超时(1s): /bin/sh");
  auto sent = recorder.to(pgid);
  EXPECT_EQ(realSignals(sent), std::vector<int>{SIGTERM}) << "the time-out signals the group once";
  expectNoneAfterTheReap(sent, "time-out");
  EXPECT_TRUE(childReaped(pgid)) << "the shell is reaped in the end";
  EXPECT_TRUE(registry.trackedGroups().empty());
}

TEST(ShellGroupSignals, NormalEndKillsTheLeftoverMembersBeforeTheShellIsReaped) {
  TempDir dir;
  SignalRecorder recorder;
  ProcessGroupRegistry registry(dir.path(), Clock::system(), recorder.sender());
  auto run = std::async(std::launch::async,
                        [&] { return executeShellJob(jobFor("sleep 30 >/dev/null 2>&1 & echo ok"), registry); });
  pid_t pgid = awaitTrackedGroup(registry);
  ShellOutcome outcome = run.get();

  EXPECT_EQ(outcome.stdoutText, "ok\n");
  EXPECT_TRUE(outcome.backgroundKilled);
  auto sent = recorder.to(pgid);
  // SIGTERM, and SIGKILL after the grace should the member not have gone by then.
  auto signals = realSignals(sent);
  ASSERT_FALSE(signals.empty());
  EXPECT_EQ(signals.front(), SIGTERM);
  EXPECT_LE(signals.size(), 2u);
  if (signals.size() == 2) {
    EXPECT_EQ(signals.back(), SIGKILL);
  }
  expectNoneAfterTheReap(sent, "left-over member");
  EXPECT_TRUE(childReaped(pgid));
}

TEST(ShellGroupSignals, KillAllNeverSignalsAGroupWhoseShellWasReaped) {
  TempDir dir;
  SignalRecorder recorder;
  ProcessGroupRegistry registry(dir.path(), Clock::system(), recorder.sender());
  const std::string pidFile = dir / "setsid.pid";
  // Its shell has exited while a setsid child keeps the pipes, so the run is still reading.
  auto held = std::async(std::launch::async, [&] {
    return executeShellJob(jobFor("setsid sleep 30 & echo $! > " + pidFile + "; exit 0"), registry);
  });
  pid_t heldGroup = awaitTrackedGroup(registry);
  pid_t setsidChild = pidFrom(pidFile);
  ASSERT_TRUE(testing::spinUntil([&] { return processState(heldGroup) != 'S' && processState(heldGroup) != 'R'; }));
  // Its shell dies on SIGTERM at once, and the run wants to finish while the kill-all still waits to
  // send SIGKILL.
  auto plain = std::async(std::launch::async, [&] { return executeShellJob(jobFor("exec sleep 30"), registry); });
  pid_t plainGroup = awaitTrackedGroup(registry, heldGroup);
  ASSERT_GT(plainGroup, 1);

  registry.killAllTrackedGroups();
  ::kill(setsidChild, SIGKILL);  // lets the held run end
  EXPECT_EQ(plain.get().exitCode, 143);
  EXPECT_EQ(held.get().exitCode, 0);

  for (pid_t pgid : {heldGroup, plainGroup}) {
    auto sent = recorder.to(pgid);
    EXPECT_EQ(realSignals(sent), (std::vector<int>{SIGTERM, SIGKILL})) << pgid;
    expectNoneAfterTheReap(sent, "kill-all");
    EXPECT_TRUE(childReaped(pgid));
  }
}

}  // namespace
}  // namespace zq
