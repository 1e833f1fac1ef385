// The quit and shell.run started beside it: once the quit has begun nothing starts any more, and
// every group started before (including one whose spawn was under way as the quit began) is ended
// before the quit returns, with the registry file left deleted. Real shells throughout; the
// registry's spawn-to-registration window is held open through the job's after-spawn hook.
#include "capabilities/shell/process_group_registry.h"
#include "capabilities/shell/shell_execution.h"
#include "capabilities/shell/shell_runner.h"
#include "reply_collector.h"
#include "support/environment.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq {
namespace {

using testing::TempDir;

// Long enough that a group nobody signalled is still there when the checks run.
constexpr const char* kLongCommand = "exec sleep 120";
// How long a signalled group may take to die on a loaded machine (a guard against a hang only).
constexpr double kDeathGuardSeconds = 20.0;

ShellJob jobFor(const std::string& line) {
  ShellJob job;
  job.commandLine = line;
  job.command = "/bin/sh";
  job.environment = ProcessEnvironment::shared().snapshot();
  job.outputLimit = 1 << 20;
  return job;
}

// Kills what a failed check left running, so the runs waiting on it end.
void killLeftovers(const std::vector<pid_t>& groups) {
  for (pid_t pgid : groups) {
    if (pgid > 1) ::kill(-pgid, SIGKILL);
  }
}

bool endedBySignal(const ShellOutcome& outcome) {
  return !outcome.error && (outcome.exitCode == 128 + SIGTERM || outcome.exitCode == 128 + SIGKILL);
}

// A start stopped between its spawn and its registration until released.
class HeldStart {
 public:
  HeldStart(ProcessGroupRegistry& registry, const std::string& line) {
    ShellJob job = jobFor(line);
    job.afterSpawn = [this](pid_t pid) {
      spawned_.set_value(pid);
      release_.get_future().wait();
    };
    run_ = std::async(std::launch::async, [&registry, job = std::move(job)] { return executeShellJob(job, registry); });
    pid_ = spawned_.get_future().get();
  }
  ~HeldStart() {
    release();
    if (run_.valid() && run_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      killLeftovers({pid_});
      run_.wait();
    }
  }
  pid_t pid() const { return pid_; }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  // The run's outcome; nullopt (after killing its group) when it has not ended within the guard.
  std::optional<ShellOutcome> outcome() {
    if (run_.wait_for(std::chrono::duration<double>(kDeathGuardSeconds)) != std::future_status::ready) {
      killLeftovers({pid_});
      run_.wait();
      return std::nullopt;
    }
    return run_.get();
  }

 private:
  std::promise<pid_t> spawned_;
  std::promise<void> release_;
  bool released_ = false;
  std::future<ShellOutcome> run_;
  pid_t pid_ = 0;
};

// The held run ended by a signal, and its group is neither tracked nor written to the file again
// when the run untracked it after the quit.
void expectKilledAndForgotten(HeldStart& held, ProcessGroupRegistry& registry) {
  auto outcome = held.outcome();
  ASSERT_TRUE(outcome) << "a start the quit should have killed ran on";
  EXPECT_TRUE(endedBySignal(*outcome)) << outcome->exitCode;
  registry.flush();
  EXPECT_FALSE(testing::exists(registry.bgRegistryPath())) << testing::readFile(registry.bgRegistryPath());
  EXPECT_TRUE(registry.trackedGroups().empty());
}

TEST(ShellQuit, AGroupSpawnedAsTheQuitBeganIsKilledByTheQuitAndTheFileStaysDeleted) {
  TempDir dir;
  ProcessGroupRegistry registry(dir.path());
  HeldStart held(registry, kLongCommand);

  auto quit = std::async(std::launch::async, [&] { registry.killAllTrackedGroupsAtQuit(); });
  ASSERT_TRUE(testing::waitFor([&] { return registry.quitting(); }, kDeathGuardSeconds));
  held.release();  // the start registers only now, after the quit began
  ASSERT_EQ(quit.wait_for(std::chrono::duration<double>(kDeathGuardSeconds)), std::future_status::ready);

  // The quit has returned: the group has been signalled by then.
  const bool ended =
      testing::waitFor([&] { return !ProcessGroupRegistry::groupHasLivingMember(held.pid()); }, kDeathGuardSeconds);
  EXPECT_TRUE(ended) << "group " << held.pid() << " outlived the quit";
  if (!ended) killLeftovers({held.pid()});
  expectKilledAndForgotten(held, registry);
}

TEST(ShellQuit, StartsRacingTheQuitAreAllEndedOrRefused) {
  TempDir dir;
  ProcessGroupRegistry registry(dir.path());
  constexpr int kMaxStarts = 300;
  constexpr int kStartsBeforeTheQuit = 10;

  std::mutex mutex;
  std::vector<pid_t> spawned;
  std::vector<ShellOutcome> outcomes;
  std::vector<std::thread> runs;
  std::atomic<bool> stop{false};
  ShellJob job = jobFor(kLongCommand);
  job.afterSpawn = [&](pid_t pid) {
    std::lock_guard<std::mutex> guard(mutex);
    spawned.push_back(pid);
  };
  // A page starting a run every 2 ms, each on a worker of its own.
  std::thread starter([&] {
    for (int i = 0; i < kMaxStarts && !stop; ++i) {
      runs.emplace_back([&] {
        ShellOutcome outcome = executeShellJob(job, registry);
        std::lock_guard<std::mutex> guard(mutex);
        outcomes.push_back(std::move(outcome));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ASSERT_TRUE(testing::waitFor(
      [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return spawned.size() >= kStartsBeforeTheQuit;
      },
      kDeathGuardSeconds));

  registry.killAllTrackedGroupsAtQuit();
  std::vector<pid_t> startedBeforeTheQuitReturned;
  {
    std::lock_guard<std::mutex> guard(mutex);
    startedBeforeTheQuitReturned = spawned;
  }
  stop = true;
  starter.join();

  // One guard for all: a signalled group dies within it, one nobody signalled runs on.
  auto survivorsOf = [](const std::vector<pid_t>& groups) {
    std::vector<pid_t> living;
    for (pid_t pgid : groups) {
      if (ProcessGroupRegistry::groupHasLivingMember(pgid)) living.push_back(pgid);
    }
    return living;
  };
  testing::waitFor([&] { return survivorsOf(startedBeforeTheQuitReturned).empty(); }, kDeathGuardSeconds);
  std::vector<pid_t> survivors = survivorsOf(startedBeforeTheQuitReturned);
  EXPECT_TRUE(survivors.empty()) << survivors.size() << " of " << startedBeforeTheQuitReturned.size()
                                 << " groups outlived the quit";
  std::vector<pid_t> startedAfter;
  {
    std::lock_guard<std::mutex> guard(mutex);
    startedAfter.assign(spawned.begin() + static_cast<long>(startedBeforeTheQuitReturned.size()), spawned.end());
  }
  EXPECT_TRUE(startedAfter.empty()) << startedAfter.size() << " runs started after the quit";
  killLeftovers(survivors);
  killLeftovers(startedAfter);
  for (auto& run : runs) run.join();

  ASSERT_EQ(outcomes.size(), runs.size());
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(endedBySignal(outcome) || outcome.error == std::string(kShellQuittingError))
        << outcome.exitCode << " " << outcome.error.value_or("");
  }
  registry.flush();
  EXPECT_FALSE(testing::exists(registry.bgRegistryPath())) << testing::readFile(registry.bgRegistryPath());
}

TEST(ShellQuit, AStartHeldPastTheQuitsWaitIsKilledAsSoonAsItRegisters) {
  TempDir dir;
  ProcessGroupRegistry registry(dir.path());
  HeldStart held(registry, kLongCommand);

  const auto began = std::chrono::steady_clock::now();
  auto quit = std::async(std::launch::async, [&] { registry.killAllTrackedGroupsAtQuit(); });
  // The quit does not wait for the held start for ever.
  ASSERT_EQ(
      quit.wait_for(std::chrono::duration<double>(ProcessGroupRegistry::kQuitStartWaitSeconds + kDeathGuardSeconds)),
      std::future_status::ready);
  EXPECT_GE(testing::secondsSince(began), ProcessGroupRegistry::kQuitStartWaitSeconds);
  EXPECT_TRUE(ProcessGroupRegistry::groupHasLivingMember(held.pid())) << "the held start is still running";

  held.release();
  expectKilledAndForgotten(held, registry);
}

TEST(ShellQuit, NothingStartsOnceTheQuitHasBegunWhileACancelStopsNothing) {
  TempDir dir;
  testing::ReplyCollector page;
  std::vector<std::string> logged;
  ShellRunner runner(
      page.replies, [&](const std::string& line) { logged.push_back(line); }, "/opt/zq-test/bin", dir.path());
  const std::string marker = dir / "ran";
  const Json params = {{"command", "/bin/sh"}, {"args", {"-c", "echo ran > " + marker}}};

  // shell.cancelPath kills the groups but later runs still start.
  runner.cancelPath("cancel");
  page.await("cancel");
  runner.runShell("after-cancel", params);
  auto ran = page.await("after-cancel");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->data.value("exitCode", -1), 0);
  ASSERT_TRUE(testing::exists(marker));
  ::unlink(marker.c_str());
  logged.clear();

  runner.applicationWillTerminate();
  runner.runShell("after-quit", params);
  auto refused = page.await("after-quit");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, std::string(kShellQuittingError));
  EXPECT_TRUE(refused->data.is_null());
  EXPECT_TRUE(logged.empty()) << logged.front();

  // The same for a run whose request was queued before the quit and reaches its worker after.
  ShellOutcome late = executeShellJob(jobFor("echo ran > " + marker), runner.registry());
  EXPECT_EQ(late.error, std::string(kShellQuittingError));
  EXPECT_FALSE(testing::exists(marker)) << "a command ran after the quit";
  EXPECT_TRUE(runner.registry().trackedGroups().empty());
}

}  // namespace
}  // namespace zq
