// The system primitives in support/ that every part of the host shares: the monotonic clock,
// descriptor writes, atomic file replacement, folder creation and lifetime tokens.
#include "support/atomic_file.h"
#include "support/clock.h"
#include "support/file_io.h"
#include "support/lifetime_token.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

// Checks the timing, writing, folder and lifetime helpers against the real system, with pipes,
// device files, signals and temporary folders instead of fakes. The replacement and folder tests
// run tables of cases, each in a fresh TempDir, and compare the returned errno, the permission
// bits and the names left behind. Two tests change state of the whole process for their duration,
// the SIGUSR1 action and the umask, so code that relies on either must stay between the change and
// the restore.
TEST(MonotonicClockTest, SystemClockAndDeadlinesShareOneMonotonicSource) {
  double before = monotonicNow();
  auto steadyBefore = std::chrono::steady_clock::now();
  auto deadline = deadlineAfter(0.2);
  auto steadyAfter = std::chrono::steady_clock::now();
  double viaClock = Clock::system().monotonicSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(before, viaClock);
  // viaClock was read before the 50 ms sleep, and sleep_for never returns early, so only a lower
  // bound can be checked; a busy machine may take longer.
  EXPECT_GE(monotonicNow() - viaClock, 0.05);
  // The deadline lies 0.2 s past a moment between the two readings around its making.
  const auto ahead = std::chrono::milliseconds(200);
  EXPECT_GE(deadline, steadyBefore + ahead);
  EXPECT_LE(deadline, steadyAfter + ahead);
  auto past = deadlineAfter(-1);
  auto now = deadlineAfter(0);
  EXPECT_LE(now, std::chrono::steady_clock::now());
  // The gap is the 1 s between the two arguments plus the time between the calls, so a negative
  // delay must give a moment in the past, not be clamped to zero.
  EXPECT_GE(now - past, std::chrono::seconds(1));
}

TEST(WriteAllTest, AWriteCutShortBySignalsAndAFullPipeStillDeliversEveryByteInOrder) {
  // Without SA_RESTART a signal ends a blocked write early (a partial count or EINTR).
  struct sigaction action {
  }, previous{};
  // The handler does nothing but must be there: the default action of SIGUSR1 ends the process.
  action.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write has to block until
  // the reader makes room.
  std::string bytes(1 << 20, '\0');
  // The i / 4096 term shifts the pattern by one per 4096 bytes: byte 0 is 0 and byte 4096 is 28672
  // + 1, which is 1 modulo 256. Without it a lost or repeated block would go unnoticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<size_t>(n));
      // With full reads of 1000 bytes this pauses once in 50 reads, which lets the pipe fill up
      // again.
      if (received.size() % 50000 < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<bool> writing{true};
  // Taken here, on the thread that calls writeAll, so the signals reach the blocked write and not
  // the reader.
  pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (writing) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int result = writeAll(fds[1], bytes);
  writing = false;
  // Joined before the old action is put back, as a late SIGUSR1 would otherwise meet that action.
  interrupter.join();
  ::close(fds[1]);
  // The reader ends only at end of stream, so the write end has to be closed before this join, or
  // it would wait for ever.
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes";
}

TEST(WriteAllTest, FailuresReportTheErrnoOfTheWrite) {
  struct Case {
    const char* path;
    int flags;
    int expected;
  } cases[] = {
      {"/dev/null", O_WRONLY, 0},
      {"/dev/full", O_WRONLY, ENOSPC},
      {"/dev/null", O_RDONLY, EBADF},
  };
  for (const auto& c : cases) {
    int fd = ::open(c.path, c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.path;
    EXPECT_EQ(writeAll(fd, "some bytes"), c.expected) << c.path << " " << c.flags;
    // Holds for the full device and the read-only descriptor too, where writing a byte fails.
    EXPECT_EQ(writeAll(fd, ""), 0) << "nothing to write never fails";
    ::close(fd);
  }
  EXPECT_EQ(writeAll(-1, "x"), EBADF);
}

// Names in `folder` other than "." and "..", sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  // readdir gives names in no set order; sorting lets two listings be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFileAtomicallyTest, WritesOrReplacesWithTheExactModeAndLeavesNothingBehindOnFailure) {
  struct Case {
    const char* name;
    const char* target;    // inside the test folder
    const char* existing;  // content already there, or nullptr
    bool targetIsFolder;
    AtomicWriteOptions options;
    int expected;
  } cases[] = {
      {"new, synced", "f", nullptr, false, {.mode = 0600}, 0},
      {"replaces, not synced", "f", "old and longer contents", false, {.mode = 0640, .syncToDisk = false}, 0},
      {"mode beyond the umask", "f", nullptr, false, {.mode = 0777}, 0},
      {"missing folder", "missing/f", nullptr, false, {}, ENOENT},
      {"a folder in the way", "f", nullptr, true, {}, EISDIR},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string path = dir / c.target;
    // Longer than the new 9 bytes, so a leftover tail of the old contents would show.
    if (c.existing) testing::writeFile(path, c.existing);
    if (c.targetIsFolder) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    // Listed after the setup, so the folder in the way counts as already there.
    auto before = namesIn(dir.path());
    // The explicit length keeps the NUL and what follows it: 3 + 1 + 5 = 9 bytes.
    EXPECT_EQ(replaceFileAtomically(path, std::string_view("new\0bytes", 9), c.options), c.expected) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(testing::readFile(path), std::string("new\0bytes", 9)) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The full mode is expected whatever the umask: under 0022, a plain create with 0777 would
      // end as 0755.
      EXPECT_EQ(st.st_mode & 07777, c.options.mode) << c.name;
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{c.target}) << c.name;
    } else {
      EXPECT_EQ(namesIn(dir.path()), before) << c.name << ": no temporary file is left";
    }
  }
  std::string error;
  EXPECT_FALSE(writeFileAtomically("/nonexistent-folder-zq/f", "x", 0600, &error));
  EXPECT_EQ(error, std::strerror(ENOENT));
}

TEST(CreateFoldersTest, MakesWhatIsMissingWithTheRequestedModeAndNamesWhatIsInTheWay) {
  struct Case {
    const char* name;
    const char* path;  // inside the test folder, which holds "file" and "dangling" (a broken link)
    FolderOptions options;
    int expected;
    mode_t leafMode;  // of the folder at `path` afterwards, under the umask 0022; 0: not checked
  } cases[] = {
      {"missing parents", "a/b/c", {}, 0, 0755},
      {"an existing folder keeps its mode", "kept", {.mode = 0700}, 0, 0751},
      {"doubled and trailing slashes", "a//b///c/", {}, 0, 0755},
      {"less the umask", "p/q", {.mode = 0777}, 0, 0755},
      {"exact mode", "p/q", {.mode = 0777, .exactMode = true}, 0, 0777},
      {"a file at the end", "file", {}, EEXIST, 0},
      {"a file in the middle", "file/x/y", {}, ENOTDIR, 0},
      {"a dangling link at the end", "dangling", {}, ENOENT, 0},
  };
  // Fixed so that the expected modes don't depend on who runs the test: 0777 less 0022 is 0755.
  mode_t previousMask = ::umask(0022);
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::writeFile(dir / "file", "x");
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    // 0751 differs from both the requested 0700 and the 0755 that new folders get here, so any
    // change of mode shows.
    ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0751), 0);
    ::chmod((dir / "kept").c_str(), 0751);
    std::string path = dir / c.path;
    EXPECT_EQ(createFolders(path, c.options), c.expected) << c.name;
    if (c.leafMode) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_mode & 07777, c.leafMode) << c.name;
    }
    // The table checks only the leaf; this looks at the parent "p", made in the same call.
    if (std::string(c.name) == "exact mode") {
      struct stat st {};
      ASSERT_EQ(::stat((dir / "p").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0777u) << "every folder made gets the exact mode";
    }
  }
  ::umask(previousMask);
  EXPECT_EQ(createFolders(""), ENOENT);
  EXPECT_FALSE(makeFolders(""));
}

TEST(LifetimeTokenTest, WatchersExpireWhenTheOwnerEndsTheTokenOrGoes) {
  auto owner = std::make_unique<LifetimeToken>();
  LifetimeToken::Watcher early = owner->watch();
  LifetimeToken::Watcher copy = early;
  EXPECT_FALSE(early.expired());
  EXPECT_FALSE(copy.expired());
  // Destroys the token while its watchers live on; they must still be able to answer.
  owner.reset();
  EXPECT_TRUE(early.expired());
  EXPECT_TRUE(copy.expired());

  LifetimeToken ended;
  LifetimeToken::Watcher before = ended.watch();
  LifetimeToken other;
  ended.end();
  EXPECT_TRUE(before.expired());
  EXPECT_TRUE(ended.watch().expired()) << "a watcher taken after the end starts expired";
  EXPECT_FALSE(other.watch().expired()) << "each token has its own lifetime";
}

}  // namespace
}  // namespace zq
