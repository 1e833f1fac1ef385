// The stored files survive a kill of their writer at any point: a helper process rewrites each file
// with the host's own writer code and is SIGKILLed at a random moment; the next start's loader must
// then read a complete file holding either the last confirmed state or the one being written.
#include "app/launch_agent.h"
#include "capabilities/shell/process_group_registry.h"
#include "remote/device_pairing.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/settings_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zq {
namespace {

const char* kWriter = ZQ_STORED_FILES_WRITER;
constexpr double kFirstReportDeadlineSeconds = 10.0;
// The kill test's time, shared evenly by the stored files: each is killed until its share is spent
// (or its most kills are done), and at least kMinKillsPerStore times whatever the time it takes.
constexpr double kKillTestBudgetSeconds = 40.0;
constexpr int kMinKillsPerStore = 10;

// Where the killed writers write. A kill of the process needs only the rename, which a folder in
// memory makes atomic too; there a sync costs nothing, so a round stays cheap whatever else keeps
// the disk busy. What a crash of the machine needs on disk is checked by AtomicFileDurability.
std::string killTestParentFolder() {
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK | X_OK) == 0) {
    return "/dev/shm";
  }
  return "/tmp";
}

struct WriterRun {
  std::vector<long> confirmed;  // indices reported before the kill
  int status = 0;
};

// Reads whatever the pipe holds until the deadline (or EOF); appends complete lines' numbers.
bool readReports(int fd, std::string& pending, std::vector<long>& out, double deadlineSeconds, bool untilFirst) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadlineSeconds);
  for (;;) {
    if (untilFirst && !out.empty()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // EOF
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      out.push_back(std::atol(pending.substr(0, newline).c_str()));
      pending.erase(0, newline + 1);
    }
  }
}

// Starts the writer, waits for its first confirmed write, lets it run `delayMicros` more, kills it.
WriterRun runAndKill(const std::string& store, const std::string& folder, long first, long count, long delayMicros) {
  WriterRun run;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::string firstText = std::to_string(first), countText = std::to_string(count);
  const char* argv[] = {kWriter, store.c_str(), folder.c_str(), firstText.c_str(), countText.c_str(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, kWriter, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return run;
  }
  std::string pending;
  readReports(pipeFds[0], pending, run.confirmed, kFirstReportDeadlineSeconds, true);
  std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
  ::kill(pid, SIGKILL);
  readReports(pipeFds[0], pending, run.confirmed, kFirstReportDeadlineSeconds, false);
  ::close(pipeFds[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

std::vector<std::string> strayTempFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (std::string(entry->d_name).rfind(".zqtmp.", 0) == 0) names.push_back(entry->d_name);
    }
    ::closedir(dir);
  }
  return names;
}

// One stored file, rewritten by up to `kills` writer runs that are each killed at a random moment.
struct StoreCase {
  const char* store;
  int kills;
  long perRun;          // writes a run may make before it is killed
  long maxDelayMicros;  // after the first confirmed write
};

// The names of writes `from`..`to`: the keys, devices or groups the file holds after write `to`.
std::set<std::string> namesOfWrites(long from, long to, const char* prefix) {
  std::set<std::string> keys;
  for (long i = from; i <= to; ++i) keys.insert(prefix + std::to_string(i));
  return keys;
}

class StoredFilesKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* seedText = std::getenv("ZQ_KILL_SEED");
    seed_ = seedText
                ? std::strtoul(seedText, nullptr, 10)
                : static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffffff);
    std::cout << "kill test seed " << seed_ << " (rerun with ZQ_KILL_SEED=" << seed_ << ")\n";
    random_.seed(seed_);
  }

  long delay(long maxMicros) { return std::uniform_int_distribution<long>(0, maxMicros)(random_); }

  unsigned long seed_ = 0;
  std::mt19937 random_;
};

TEST_F(StoredFilesKillTest, EveryStoredFileSurvivesAKillAtAnyPoint) {
  const std::vector<StoreCase> cases = {
      {"settings", 60, 400, 3000}, {"devices", 50, 8, 3000},           {"autostart", 50, 400, 3000},
      {"registry", 20, 6, 50000},  {"registry-inline", 20, 400, 3000},
  };
  const double share = kKillTestBudgetSeconds / static_cast<double>(cases.size());
  auto started = std::chrono::steady_clock::now();
  int totalKills = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    testing::TempDir temp(killTestParentFolder());
    const std::string folder = temp.path();
    ASSERT_FALSE(folder.empty());
    std::vector<std::string> programs;
    if (std::string(c.store) == "autostart") {
      ASSERT_TRUE(makeFolders(folder + "/programs"));
      for (int i = 0; i < 8; ++i) {
        std::string program = folder + "/programs/p" + std::to_string(i);
        ASSERT_TRUE(writeFileAtomically(program, "#!/bin/sh\n", 0700));
        char resolved[PATH_MAX];
        ASSERT_NE(::realpath(program.c_str(), resolved), nullptr);
        programs.push_back(resolved);
      }
    }
    long next = 0;  // the next index to write
    long base = 0;  // the first index the file holds (devices and registry start over)
    int landedInFlight = 0;
    const auto storeStarted = std::chrono::steady_clock::now();
    auto shareLeft = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - storeStarted).count() < share;
    };
    int kills = 0;
    for (int round = 0; round < c.kills && (round < kMinKillsPerStore || shareLeft()); ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      long wait = delay(c.maxDelayMicros);
      WriterRun run = runAndKill(c.store, folder, next, c.perRun, wait);
      ++totalKills;
      ++kills;
      ASSERT_FALSE(run.confirmed.empty()) << "the writer confirmed nothing, status " << run.status;
      ASSERT_TRUE((WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) ||
                  (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0))
          << "writer failed, status " << run.status;
      for (size_t i = 0; i < run.confirmed.size(); ++i) ASSERT_EQ(run.confirmed[i], next + static_cast<long>(i));
      const long last = run.confirmed.back();
      const long lastPossible = next + c.perRun - 1;
      const std::string store = c.store;

      // What the next start reads, as the names of the writes it holds.
      std::string path;
      std::set<std::string> held;
      std::function<std::set<std::string>(long)> stateAfter;  // what the file holds after write i
      if (store == "settings" || store == "devices") {
        path = folder + "/settings.json";
        std::string text;
        ASSERT_TRUE(readWholeFile(path, text)) << "settings file missing";
        auto parsed = parseJson(text, 2 * kMaxJsonDepth);
        ASSERT_TRUE(parsed && parsed->is_object()) << "torn: " << text.substr(0, 80);
        SettingsStore settings(path);
        if (store == "settings") {
          for (auto it = parsed->begin(); it != parsed->end(); ++it) held.insert(it.key());
          for (long i = 0; i <= last; ++i) {
            ASSERT_EQ(settings.integer("k" + std::to_string(i)), i) << "the store lost a confirmed key";
          }
          stateAfter = [](long i) { return namesOfWrites(0, i, "k"); };
        } else {
          // The phone server's start: the defaults entry into the pairing registry.
          DevicePairing pairing(Clock::system());
          pairing.load(settings.value("zq_remote_devices"));
          for (const auto& device : pairing.deviceList()) held.insert(jsonString(device, "name").value_or(""));
          stateAfter = [base](long i) { return namesOfWrites(base, i, "phone-"); };
        }
      } else if (store == "autostart") {
        path = folder + "/autostart/com.zoqen.ai.desktop";
        std::string text;
        ASSERT_TRUE(readWholeFile(path, text)) << "autostart entry missing";
        for (size_t i = 0; i < programs.size(); ++i) {
          if (text == LaunchAgent::desktopEntry(programs[i])) held.insert("p" + std::to_string(i));
        }
        ASSERT_EQ(held.size(), 1u) << "torn entry: " << text;
        stateAfter = [](long i) { return std::set<std::string>{"p" + std::to_string(i % 8)}; };
      } else {
        path = folder + "/bg_groups.json";
        std::string text;
        ASSERT_TRUE(readWholeFile(path, text)) << "registry file missing";
        auto parsed = parseJson(text);
        ASSERT_TRUE(parsed && parsed->is_array()) << "torn: " << text.substr(0, 80);
        for (const auto& item : *parsed) {
          ASSERT_TRUE(item.is_object());
          held.insert("g" + std::to_string(item.value("pgid", 0L) - 1000000000L));
        }
        stateAfter = [base](long i) { return namesOfWrites(base, i, "g"); };
      }
      bool asConfirmed = held == stateAfter(last);
      bool withInFlight = last < lastPossible && held == stateAfter(last + 1);
      ASSERT_TRUE(asConfirmed || withInFlight) << "the file holds " << held.size() << " writes, " << (last - base + 1)
                                               << " confirmed; killed " << wait << " us after the first";
      if (withInFlight) ++landedInFlight;
      ASSERT_EQ(testing::modeOf(path), 0600);
      next = last + 1;

      if (store == "devices" && held.size() > 16) {  // stay below the device cap, which drops the oldest
        ASSERT_EQ(::unlink(path.c_str()), 0);
        base = next;
      } else if (store.rfind("registry", 0) == 0) {
        // The next launch reads the file, signals nothing (no such groups) and, the owner being
        // gone, deletes it; a file it could not read would be left in place.
        std::vector<pid_t> signalled;
        ProcessGroupRegistry launch(folder, Clock::system(), [&](pid_t target, int) {
          signalled.push_back(target);
          return -1;
        });
        launch.reapStaleGroupsOnLaunch();
        EXPECT_TRUE(signalled.empty());
        ASSERT_NE(::access(path.c_str(), F_OK), 0) << "the launch did not take the file as valid";
        base = next;
      }
    }
    // The temporary files that kills left behind: the next start removes those no write can still
    // be busy with, and leaves a fresh one (another copy's write in progress) alone.
    const std::string store = c.store;
    const std::string tempFolder = store == "autostart" ? folder + "/autostart" : folder;
    const size_t strays = strayTempFiles(tempFolder).size();
    const time_t now = ::time(nullptr);
    const timespec justPast[2] = {{now - kAbandonedTemporarySeconds - 1, 0}, {now - kAbandonedTemporarySeconds - 1, 0}};
    for (const auto& name : strayTempFiles(tempFolder)) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (tempFolder + "/" + name).c_str(), justPast, 0), 0);
    }
    ASSERT_TRUE(writeFileAtomically(tempFolder + "/.zqtmp.inwork", "{\"k0\":"));
    const timespec notYet[2] = {{now - kAbandonedTemporarySeconds + 5, 0}, {now - kAbandonedTemporarySeconds + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tempFolder + "/.zqtmp.inwork").c_str(), notYet, 0), 0);
    if (store == "settings" || store == "devices") {
      SettingsStore(folder + "/settings.json").value("k0");
    } else if (store == "autostart") {
      testing::ScopedEnv config("XDG_CONFIG_HOME", folder);
      ASSERT_TRUE(LaunchAgent::enableFor(programs[0]));
    } else {
      ProcessGroupRegistry(folder, Clock::system(), [](pid_t, int) { return -1; }).reapStaleGroupsOnLaunch();
    }
    EXPECT_EQ(strayTempFiles(tempFolder), std::vector<std::string>{".zqtmp.inwork"});
    EXPECT_GE(kills, kMinKillsPerStore);
    std::cout << c.store << ": " << strays << " temporary files left by kills; " << kills
              << " kills, the write in flight landed in " << landedInFlight << "\n";
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << totalKills << " kills in " << seconds << " s\n";
}

// A kill of the process needs only the rename; a crash of the machine also needs the bytes on disk
// before the rename and the folder entry on disk after it.
TEST(AtomicFileDurability, SyncsTheTemporaryFileBeforeTheRenameAndTheFolderAfter) {
  testing::TempDir temp;
  const std::string folder = temp.path();
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/stored.json";
  ASSERT_TRUE(writeFileAtomically(path, "the old contents\n"));
  std::string command = std::string(kWriter) + " fsync-trace '" + path + "'";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string trace;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out)) trace += buffer;
  ASSERT_EQ(::pclose(out), 0) << trace;

  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(folder.c_str(), resolved), nullptr);
  const std::string realFolder = resolved;
  bool fileSyncedBeforeRename = false;
  bool folderSyncedAfterRename = false;
  std::istringstream lines(trace);
  std::string word, syncedPath;
  int landed = 0;
  while (lines >> word) {
    if (word != "fsync") {
      std::getline(lines, word);
      continue;
    }
    lines >> syncedPath >> landed;
    if (syncedPath.rfind(realFolder + "/.zqtmp.", 0) == 0 && landed == 0) fileSyncedBeforeRename = true;
    if (syncedPath == realFolder && landed == 1) folderSyncedAfterRename = true;
  }
  EXPECT_TRUE(fileSyncedBeforeRename) << trace;
  EXPECT_TRUE(folderSyncedAfterRename) << trace;
  std::string text;
  ASSERT_TRUE(readWholeFile(path, text));
  EXPECT_EQ(text, "the new contents\n");
  EXPECT_TRUE(strayTempFiles(folder).empty());
}

TEST(AbandonedTemporaryFiles, OneCallLooksAtABoundedNumberOfEntries) {
  testing::TempDir temp;
  const timespec longAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (int i = 0; i <= kMaxTemporaryScanEntries; ++i) {
    std::string path = temp / (".zqtmp." + std::to_string(i));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), longAgo, 0), 0);
  }
  removeAbandonedTemporaryFiles(temp.path());
  EXPECT_EQ(strayTempFiles(temp.path()).size(), 1u);
  removeAbandonedTemporaryFiles(temp.path());
  EXPECT_TRUE(strayTempFiles(temp.path()).empty());
}

}  // namespace
}  // namespace zq
