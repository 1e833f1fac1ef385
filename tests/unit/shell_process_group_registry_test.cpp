#include "capabilities/shell/process_group_registry.h"

#include "support/atomic_file.h"
#include "support/background_workers.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/spawn.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zq {
namespace {

using testing::secondsSince;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// A shell command leading a process group of its own, reaped by a thread of the test as soon as it
// ends (the test process is its parent), so that the group empties as it would under the host.
class SpawnedGroup {
 public:
  explicit SpawnedGroup(const std::string& command) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"/bin/sh", "-c", command};
    request.stdinFd = -2;
    request.newProcessGroup = true;
    pid_ = spawnProcess(request).pid;
    started_ = Clock::now();
    reaper_ = std::thread([this] {
      int status = waitForChild(pid_);
      std::lock_guard<std::mutex> guard(mutex_);
      status_ = status;
      endedAfter_ = secondsSince(started_);
      ended_ = true;
    });
  }
  ~SpawnedGroup() {
    if (!ended()) ::kill(-pid_, SIGKILL);
    reaper_.join();
  }
  pid_t pid() const { return pid_; }
  bool waitEnded(double timeout = 30.0) {
    auto limit = Clock::now() + std::chrono::duration<double>(timeout);
    while (Clock::now() < limit) {
      if (ended()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ended();
  }
  bool ended() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ended_;
  }
  int signal() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
  std::thread reaper_;
  std::mutex mutex_;
  bool ended_ = false;
  int status_ = 0;
  double endedAfter_ = 0;
};

// Waits until the shell has run its trap and exec'd "sleep", so a signal meets the program that
// the test means (a guard against a hang only).
void settle(pid_t pid) {
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  EXPECT_TRUE(testing::waitFor([&] { return testing::readFile(comm) == "sleep\n"; }, 30)) << "no exec in " << pid;
}

// Far past any wait these tests expect (about half a second): only a guard against a hang.
constexpr double kHangGuardSeconds = 10.0;

// Sends signals for real and records them.
struct ForwardedSignals {
  std::mutex mutex;
  std::vector<int> sent;
  ProcessGroupRegistry::SignalSender sender() {
    return [this](pid_t target, int signal) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        sent.push_back(signal);
      }
      return ::kill(target, signal);
    };
  }
  std::vector<int> take() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::exchange(sent, {});
  }
};

// Records signals instead of sending them; the probe (signal 0) answers "present".
struct RecordedSignals {
  std::mutex mutex;
  std::vector<std::pair<pid_t, int>> sent;
  ProcessGroupRegistry::SignalSender sender() {
    return [this](pid_t target, int signal) {
      std::lock_guard<std::mutex> guard(mutex);
      sent.emplace_back(target, signal);
      return 0;
    };
  }
};

Json fileEntries(const std::string& path) {
  auto parsed = parseJson(testing::readFile(path));
  return parsed ? *parsed : Json();
}

TEST(ProcessGroupRegistry, FileMirrorsTheTableAfterEveryChange) {
  TempDir dir;
  ManualClock clock;
  std::string folder = dir / "data";  // created on the first write
  ProcessGroupRegistry registry(folder, clock);
  EXPECT_EQ(registry.bgRegistryPath(), folder + "/bg_groups.json");

  registry.trackGroup(501, "ls");
  clock.advance(2.5);
  registry.trackGroup(502, "secret command");
  registry.flush();
  std::string text = testing::readFile(registry.bgRegistryPath());
  EXPECT_EQ(text.find(' '), std::string::npos) << "written compactly";
  EXPECT_EQ(text.find("secret"), std::string::npos) << "the command text is not stored";
  Json entries = fileEntries(registry.bgRegistryPath());
  ASSERT_TRUE(entries.is_array());
  ASSERT_EQ(entries.size(), 2u);
  std::map<long long, double> at;
  for (const auto& entry : entries) {
    at[entry["pgid"].get<long long>()] = entry["at"].get<double>();
    EXPECT_EQ(entry["boot"], ProcessGroupRegistry::currentBootId());
  }
  EXPECT_EQ(at[501], 1.7e9);
  EXPECT_EQ(at[502], 1.7e9 + 2.5);

  struct stat st {};
  ASSERT_EQ(::stat(registry.bgRegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  registry.untrackGroup(501);
  registry.flush();
  entries = fileEntries(registry.bgRegistryPath());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["pgid"], 502);
  std::string before = testing::readFile(registry.bgRegistryPath());
  registry.untrackGroup(999);
  registry.flush();
  EXPECT_EQ(testing::readFile(registry.bgRegistryPath()), before);
  registry.untrackGroup(502);
  registry.flush();
  EXPECT_EQ(testing::readFile(registry.bgRegistryPath()), "[]");
}

TEST(ProcessGroupRegistry, RecordsTheLeadersStartTime) {
  TempDir dir;
  ProcessGroupRegistry registry(dir.path());
  SpawnedGroup group("exec sleep 30");
  auto start = ProcessGroupRegistry::processStartTime(group.pid());
  ASSERT_TRUE(start);
  registry.trackGroup(group.pid(), "sleep 30");
  registry.flush();
  Json entries = fileEntries(registry.bgRegistryPath());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["start"], *start);
}

TEST(ProcessGroupRegistry, KillAllTerminatesThenKillsAfterHalfASecond) {
  TempDir dir;
  ProcessGroupRegistry registry(dir.path());
  SpawnedGroup polite("exec sleep 30");
  SpawnedGroup stubborn("trap '' TERM; exec sleep 30");
  settle(polite.pid());
  settle(stubborn.pid());
  registry.trackGroup(polite.pid(), "a");
  registry.trackGroup(stubborn.pid(), "b");

  auto start = Clock::now();
  registry.killAllTrackedGroups();
  double took = secondsSince(start);
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, kHangGuardSeconds);
  ASSERT_TRUE(polite.waitEnded());
  ASSERT_TRUE(stubborn.waitEnded());
  EXPECT_EQ(polite.signal(), SIGTERM);
  EXPECT_EQ(stubborn.signal(), SIGKILL);
  EXPECT_TRUE(registry.trackedGroups().empty());
  EXPECT_FALSE(std::filesystem::exists(registry.bgRegistryPath()));
}

TEST(ProcessGroupRegistry, KillAllWithNothingTrackedStillWaitsAndKeepsAnotherCopysFile) {
  TempDir dir;
  // The file of a running copy; this process never registered a group of its own.
  testing::writeFile(dir / "bg_groups.json", "[{\"pgid\":4242,\"at\":1.5}]");
  ProcessGroupRegistry registry(dir.path());
  auto start = Clock::now();
  registry.killAllTrackedGroups();
  double took = secondsSince(start);
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, kHangGuardSeconds);
  EXPECT_EQ(testing::readFile(dir / "bg_groups.json"), "[{\"pgid\":4242,\"at\":1.5}]");
}

TEST(ProcessGroupRegistry, ReapGroupIfAlive) {
  TempDir dir;
  ForwardedSignals signals;
  ProcessGroupRegistry registry(dir.path(), zq::Clock::system(), signals.sender());
  auto signalsOnly = [](const std::vector<int>& sent) {
    std::vector<int> out;
    for (int signal : sent) {
      if (signal != 0) out.push_back(signal);
    }
    return out;
  };

  {  // no member left: false after one probe, without waiting
    SpawnedGroup gone("exit 0");
    ASSERT_TRUE(gone.waitEnded());
    EXPECT_FALSE(registry.reapGroupIfAlive(gone.pid()));
    EXPECT_EQ(signals.take(), std::vector<int>{0});
  }
  {  // exits on SIGTERM: true, SIGTERM first
    SpawnedGroup polite("exec sleep 30");
    settle(polite.pid());
    EXPECT_TRUE(registry.reapGroupIfAlive(polite.pid()));
    ASSERT_TRUE(polite.waitEnded());
    EXPECT_EQ(polite.signal(), SIGTERM);
    auto sent = signalsOnly(signals.take());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), SIGTERM);
  }
  {  // ignores SIGTERM: SIGKILL after about 0.4 s
    SpawnedGroup stubborn("trap '' TERM; exec sleep 30");
    settle(stubborn.pid());
    auto start = Clock::now();
    EXPECT_TRUE(registry.reapGroupIfAlive(stubborn.pid()));
    double took = secondsSince(start);
    EXPECT_GE(took, 0.38);
    EXPECT_LT(took, kHangGuardSeconds);
    ASSERT_TRUE(stubborn.waitEnded());
    EXPECT_EQ(stubborn.signal(), SIGKILL);
    EXPECT_EQ(signalsOnly(signals.take()), (std::vector<int>{SIGTERM, SIGKILL}));
  }
}

TEST(ProcessGroupRegistry, AGroupOfZombiesOnlyHasNoOneToKill) {
  // A container's init may never reap orphans: their zombies must not count as living members.
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"/bin/sh", "-c", "exit 0"};
  request.newProcessGroup = true;
  pid_t pid = spawnProcess(request).pid;
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_EQ(::kill(-pid, 0), 0) << "the kernel still counts the zombie";
  EXPECT_FALSE(ProcessGroupRegistry::groupHasLivingMember(pid));
  TempDir dir;
  ProcessGroupRegistry registry(dir.path());
  EXPECT_FALSE(registry.reapGroupIfAlive(pid));
  waitForChild(pid);
}

struct ProcessGroupRegistryLaunch : ::testing::Test {
  TempDir dir;
  SystemClock clock;
  RecordedSignals signals;
  std::string boot = ProcessGroupRegistry::currentBootId();

  Json entry(pid_t pgid, std::optional<double> ageSeconds, std::optional<std::string> bootId,
             std::optional<unsigned long long> start) {
    Json object = {{"pgid", pgid}};
    if (ageSeconds) object["at"] = clock.wallSeconds() - *ageSeconds;
    if (bootId) object["boot"] = *bootId;
    if (start) object["start"] = *start;
    return object;
  }
  unsigned long long startOf(pid_t pid) { return ProcessGroupRegistry::processStartTime(pid).value_or(0); }
  std::string path() { return dir / "bg_groups.json"; }
  std::vector<std::pair<pid_t, int>> sent() {
    std::lock_guard<std::mutex> guard(signals.mutex);
    return signals.sent;
  }
};

TEST_F(ProcessGroupRegistryLaunch, KillsOnlyRecentGroupsOfThisBootStillHoldingTheirProcesses) {
  SpawnedGroup recent("exec sleep 30");
  SpawnedGroup old("exec sleep 30");
  SpawnedGroup otherBoot("exec sleep 30");
  SpawnedGroup noTime("exec sleep 30");
  SpawnedGroup reused("exec sleep 30");
  SpawnedGroup noStart("exec sleep 30");
  Json entries = Json::array({
      entry(recent.pid(), 3600, boot, startOf(recent.pid())),
      entry(old.pid(), 25 * 3600, boot, startOf(old.pid())),
      entry(1, 3600, boot, startOf(1)),
      entry(0, 3600, boot, 0),
      entry(otherBoot.pid(), 3600, std::string("00000000-0000-0000-0000-000000000000"), startOf(otherBoot.pid())),
      entry(noTime.pid(), std::nullopt, boot, startOf(noTime.pid())),
      // The id now leads a process that started at another time: someone else's group.
      entry(reused.pid(), 3600, boot, startOf(reused.pid()) - 1),
      entry(noStart.pid(), 3600, boot, std::nullopt),
      {{"pgid", "123"}, {"at", clock.wallSeconds()}},
  });
  testing::writeFile(path(), entries.dump());

  ProcessGroupRegistry registry(dir.path(), clock, signals.sender());
  registry.reapStaleGroupsOnLaunch();
  std::vector<std::pair<pid_t, int>> expected = {{-recent.pid(), SIGTERM}, {-recent.pid(), SIGKILL}};
  EXPECT_EQ(sent(), expected);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ProcessGroupRegistryLaunch, AGroupWhoseLeaderEndedIsKilledThroughItsYoungerMembers) {
  std::string pidFile = dir / "member.pid";
  SpawnedGroup group("sleep 30 >/dev/null 2>&1 & echo $! > " + pidFile + "; exit 0");
  ASSERT_TRUE(group.waitEnded());
  pid_t member = std::stoi(testing::readFile(pidFile));
  unsigned long long memberStart = startOf(member);
  ASSERT_GT(memberStart, 0u);

  // Recorded no later than the member started: ours. Recorded after it: not ours.
  testing::writeFile(path(), Json::array({entry(group.pid(), 60, boot, memberStart)}).dump());
  ProcessGroupRegistry(dir.path(), clock, signals.sender()).reapStaleGroupsOnLaunch();
  EXPECT_EQ(sent().size(), 2u);

  signals.sent.clear();
  testing::writeFile(path(), Json::array({entry(group.pid(), 60, boot, memberStart + 100)}).dump());
  ProcessGroupRegistry(dir.path(), clock, signals.sender()).reapStaleGroupsOnLaunch();
  EXPECT_TRUE(sent().empty());
  ::kill(-group.pid(), SIGKILL);
}

TEST_F(ProcessGroupRegistryLaunch, ReallyKillsTheGroupOfAnHourOldEntry) {
  SpawnedGroup recent("trap '' TERM; exec sleep 30");
  settle(recent.pid());
  testing::writeFile(path(), Json::array({entry(recent.pid(), 3600, boot, startOf(recent.pid()))}).dump());
  ProcessGroupRegistry registry(dir.path());
  registry.reapStaleGroupsOnLaunch();
  ASSERT_TRUE(recent.waitEnded());
  EXPECT_EQ(recent.signal(), SIGKILL);
}

TEST_F(ProcessGroupRegistryLaunch, MalformedFilesStayAndNothingIsSignalled) {
  for (const char* text : {"{\"pgid\":4242,\"at\":1}", "not json", "[{\"pgid\":4242}, 5]"}) {
    testing::writeFile(path(), text);
    ProcessGroupRegistry(dir.path(), clock, signals.sender()).reapStaleGroupsOnLaunch();
    EXPECT_EQ(testing::readFile(path()), text);
  }
  ::unlink(path().c_str());
  ProcessGroupRegistry(dir.path(), clock, signals.sender()).reapStaleGroupsOnLaunch();  // no file
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(sent().empty());
}

// Writes go through a writer the test can hold: while held, a write stays under way, so a test can
// see whether anyone waits for it.
struct HeldWriter {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int writes = 0;    // writes begun
  int underWay = 0;  // writes stopped at the hold
  std::function<bool(const std::string&, const std::string&)> function() {
    return [this](const std::string& path, const std::string& bytes) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++writes;
        ++underWay;
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
        --underWay;
      }
      return writeFileAtomically(path, bytes, 0600);
    };
  }
  void hold() {
    std::lock_guard<std::mutex> guard(mutex);
    held = true;
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex);
    held = false;
    changed.notify_all();
  }
  // Waits (a hang guard only) until a write is stopped at the hold.
  bool awaitWriteUnderWay() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return underWay > 0; });
  }
  int writesBegun() {
    std::lock_guard<std::mutex> guard(mutex);
    return writes;
  }
};

std::set<long long> pgidsIn(const std::string& path) {
  std::set<long long> out;
  Json entries = fileEntries(path);
  for (const auto& entry : entries) out.insert(entry["pgid"].get<long long>());
  return out;
}

TEST(ProcessGroupRegistryWriter, AHeldWriteHoldsUpNoOneAndTheFileEndsWithTheLatestTable) {
  TempDir dir;
  RecordedSignals signals;  // the groups are made up: nothing is really signalled
  HeldWriter writer;
  BackgroundWorkers workers;  // room for the writer, whatever else the process runs
  ProcessGroupRegistryOptions options;
  options.writeFile = writer.function();
  options.workers = &workers;
  ProcessGroupRegistry registry(dir.path(), zq::Clock::system(), signals.sender(), options);
  struct ReleaseAtEnd {
    HeldWriter& writer;
    ~ReleaseAtEnd() { writer.release(); }  // before the registry waits for its writer
  } releaseAtEnd{writer};

  // The first change starts a write, which stays under way until the end of the burst.
  writer.hold();
  registry.trackGroup(69999, "x");
  ASSERT_TRUE(writer.awaitWriteUnderWay());

  // A burst from several runs at once: every call returns while the write is held.
  std::atomic<int> runsDone{0};
  std::vector<std::thread> runs;
  for (int t = 0; t < 4; ++t) {
    runs.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        pid_t pgid = 70000 + t * 10 + i;
        registry.trackGroup(pgid, "x");
        if (i % 2 == 1) registry.untrackGroup(pgid);
        registry.trackedGroups();
      }
      ++runsDone;
    });
  }
  // A hang guard: a call that waited for the write would never return while it is held.
  bool burstReturned = testing::waitFor([&] { return runsDone.load() == 4; }, 30);
  EXPECT_TRUE(burstReturned) << "a change waited for the file";
  EXPECT_EQ(writer.writesBegun(), 1) << "a second write began beside the held one";
  writer.release();
  for (auto& run : runs) run.join();

  registry.flush();
  EXPECT_EQ(writer.writesBegun(), 2) << "the burst is written together, after the held write";
  std::set<long long> expected;
  for (pid_t pgid : registry.trackedGroups()) expected.insert(pgid);
  EXPECT_EQ(expected.size(), 13u);
  EXPECT_EQ(pgidsIn(registry.bgRegistryPath()), expected);

  // Quit while a write of an older table is held: the final state wins.
  writer.hold();
  registry.trackGroup(70100, "y");
  ASSERT_TRUE(writer.awaitWriteUnderWay());
  std::atomic<bool> quitReturned{false};
  std::thread quit([&] {
    registry.killAllTrackedGroups();
    quitReturned = true;
  });
  auto signalsSent = [&] {
    std::lock_guard<std::mutex> guard(signals.mutex);
    return signals.sent.size();
  };
  // SIGTERM and SIGKILL for each of the 14 groups: the table is empty and the final write asked for.
  EXPECT_TRUE(testing::waitFor([&] { return signalsSent() == 28u; }, 30));
  EXPECT_FALSE(quitReturned.load()) << "the kill-all returned before the file held its final state";
  writer.release();
  quit.join();
  EXPECT_FALSE(std::filesystem::exists(registry.bgRegistryPath()));
  EXPECT_EQ(signalsSent(), 28u);
}

// A stand-in for another copy of the host: a live process whose pid and start time own entries.
struct OtherCopy {
  SpawnedGroup process{"exec sleep 30"};
  RegistryOwner owner() { return {process.pid(), ProcessGroupRegistry::processStartTime(process.pid()).value_or(0)}; }
};

TEST(ProcessGroupRegistryOwners, EachCopyRewritesOnlyItsOwnEntries) {
  TempDir dir;
  OtherCopy other;
  RecordedSignals signals;
  ProcessGroupRegistryOptions otherOptions;
  otherOptions.owner = other.owner();
  ProcessGroupRegistry first(dir.path(), zq::Clock::system(), signals.sender(), otherOptions);
  ProcessGroupRegistry second(dir.path(), zq::Clock::system(), signals.sender());

  first.trackGroup(501, "a");
  first.flush();
  second.trackGroup(601, "b");
  second.trackGroup(602, "c");
  second.flush();
  EXPECT_EQ(pgidsIn(first.bgRegistryPath()), (std::set<long long>{501, 601, 602}));
  for (const auto& entry : fileEntries(first.bgRegistryPath())) {
    RegistryOwner expected = entry["pgid"] == 501 ? other.owner() : RegistryOwner::self();
    EXPECT_EQ(entry["owner"], expected.pid);
    EXPECT_EQ(entry["ownerStart"], expected.start);
  }

  second.untrackGroup(601);
  second.flush();
  EXPECT_EQ(pgidsIn(first.bgRegistryPath()), (std::set<long long>{501, 602}));
  first.trackGroup(502, "d");
  first.flush();
  EXPECT_EQ(pgidsIn(first.bgRegistryPath()), (std::set<long long>{501, 502, 602}));

  // The second copy quits: its entries go, the first copy's stay and the file with them.
  second.killAllTrackedGroups();
  EXPECT_EQ(pgidsIn(first.bgRegistryPath()), (std::set<long long>{501, 502}));
  first.killAllTrackedGroups();
  EXPECT_FALSE(std::filesystem::exists(first.bgRegistryPath()));
}

TEST_F(ProcessGroupRegistryLaunch, LeavesTheGroupsOfACopyThatStillRunsAndKeepsTheirEntries) {
  OtherCopy running;
  SpawnedGroup runningsGroup("exec sleep 30");
  SpawnedGroup crashedsGroup("exec sleep 30");
  SpawnedGroup oldFormatGroup("exec sleep 30");
  SpawnedGroup gone("exit 0");  // stands for a copy that has ended
  ASSERT_TRUE(gone.waitEnded());
  auto owned = [&](const SpawnedGroup& group, RegistryOwner owner) {
    Json object = entry(group.pid(), 60, boot, startOf(group.pid()));
    object["owner"] = owner.pid;
    object["ownerStart"] = owner.start;
    return object;
  };
  RegistryOwner crashed{gone.pid(), 12345};
  RegistryOwner restarted = running.owner();
  restarted.start += 1;  // same pid, another start: another process
  SpawnedGroup reusedPidsGroup("exec sleep 30");
  Json live = owned(runningsGroup, running.owner());
  testing::writeFile(path(), Json::array({owned(crashedsGroup, crashed), live,
                                          entry(oldFormatGroup.pid(), 60, boot, startOf(oldFormatGroup.pid())),
                                          owned(reusedPidsGroup, restarted)})
                                 .dump());

  ProcessGroupRegistry(dir.path(), clock, signals.sender()).reapStaleGroupsOnLaunch();
  std::set<pid_t> signalled;
  for (const auto& [target, signal] : sent()) signalled.insert(-target);
  EXPECT_EQ(signalled, (std::set<pid_t>{crashedsGroup.pid(), oldFormatGroup.pid(), reusedPidsGroup.pid()}));
  EXPECT_EQ(fileEntries(path()), Json::array({live}));
}

}  // namespace
}  // namespace zq
