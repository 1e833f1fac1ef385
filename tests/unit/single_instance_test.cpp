#include "app/single_instance.h"
#include "app/bundle.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "hang_guard.h"
#include "test_support.h"

namespace zq {
namespace {

using testing::exists;

// ---- The rule with the process table and the clocks injected -------------------------------

class FakeProcessTable : public ProcessTable {
 public:
  std::vector<RunningCopy> copiesOf(const std::string& identifier) const override {
    asked = identifier;
    return copies;
  }
  void forceTerminate(pid_t pid) override { terminated.push_back(pid); }
  std::vector<RunningCopy> copies;
  std::vector<pid_t> terminated;
  mutable std::string asked;
};

// Booted at a fraction of a wall-clock second, as machines are.
class FakeLaunchClock : public LaunchClock {
 public:
  double secondsSinceBoot() const override { return 5000.0; }
  double wallSeconds() const override { return 1700000000.75; }
};

TEST(SingleInstanceRule, DecidesOnOneClockWithOneSecondInFavourOfTheRunningCopy) {
  testing::TempDir dir;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  const std::string here = dir / "App";
  std::string executable = dir / "exe";
  testing::writeFile(executable, "");
  // Written a minute ago: at 4940.0 s on the boot clock.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1699999940, 750000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, executable.c_str(), times, 0), 0);
  FakeLaunchClock clock;
  const pid_t self = ::getpid(), other = 200;
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<double> started;
    bool kept;
  } cases[] = {
      {"started right after the write", here, 4940.01, true},
      {"started with the write", here, 4940.0, true},
      {"started 0.9 s before the write", here, 4939.1, true},
      {"started 1.5 s before the write", here, 4938.5, false},
      {"start unknown", here, std::nullopt, true},
      {"on another path", dir / "Other", 4941.0, false},
      {"path unknown", std::nullopt, 4941.0, false},
  };
  for (const auto& c : cases) {
    FakeProcessTable table;
    table.copies = {{other, c.path, c.started}, {self, here, 4990.0}};
    SingleInstance instance("com.zoqen.test.rule", here, executable, table, clock);
    testing::writeFile(instance.socketPath(other), "");  // as the copy left it
    auto handOver = instance.findCopyToActivate();
    EXPECT_EQ(table.asked, "com.zoqen.test.rule");
    EXPECT_EQ(handOver, c.kept ? std::optional<pid_t>(other) : std::nullopt) << c.name;
    EXPECT_EQ(table.terminated, c.kept ? std::vector<pid_t>{} : std::vector<pid_t>{other}) << c.name;
    EXPECT_EQ(exists(instance.socketPath(other)), c.kept) << c.name;
  }
  // Without the executable's date only the path counts; the first copy here is handed over to,
  // the second left alone.
  FakeProcessTable table;
  table.copies = {{300, here, 1.0}, {301, dir / "Other", 1.0}, {302, here, 4999.0}};
  SingleInstance instance("com.zoqen.test.rule", here, dir / "missing", table, clock);
  EXPECT_EQ(instance.findCopyToActivate(), std::optional<pid_t>(300));
  EXPECT_EQ(table.terminated, std::vector<pid_t>{301});
}

// ---- The rule against real processes --------------------------------------------------------

// A bundle whose executable is a copy of sleep(1), under an identifier of its own so that the
// rule never touches a copy of the application another test or person is running.
class SleepBundle {
 public:
  SleepBundle() : identifier_("com.zoqen.test.si" + std::to_string(::getpid())) {
    std::filesystem::create_directories(dir_ / "App/bin");
    testing::writeFile(dir_ / "App/Info.json", "{\"CFBundleIdentifier\":\"" + identifier_ + "\"}");
    path_ = Bundle(dir_ / "App").path();
  }
  ~SleepBundle() {
    while (!children_.empty()) stop(children_.back());
  }
  // Kills and reaps a child not reaped yet.
  void stop(pid_t pid) {
    if (std::find(children_.begin(), children_.end(), pid) == children_.end()) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(children_, pid);
  }
  // Writes the executable afresh, as an update does.
  void writeExecutable() {
    std::filesystem::remove(executable());
    std::filesystem::copy_file("/bin/sleep", executable());
  }
  // Starts the executable and waits until the process runs it.
  pid_t start() {
    std::string exe = executable();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(pid);
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    for (gint64 end = g_get_monotonic_time() + gint64{30} * G_USEC_PER_SEC; g_get_monotonic_time() < end;) {
      std::error_code ec;
      if (std::filesystem::read_symlink(link, ec).string() == exe) break;
      ::usleep(1000);
    }
    return pid;
  }
  // True when the process ends (and is reaped) within the given time.
  bool endsWithin(pid_t pid, double seconds) {
    for (gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6); g_get_monotonic_time() < end;) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        std::erase(children_, pid);  // never signal an id that may be reused
        return true;
      }
      ::usleep(5000);
    }
    return false;
  }
  std::string executable() const { return path_ + "/bin/" + Bundle::kExecutableName; }
  const std::string& identifier() const { return identifier_; }
  const std::string& path() const { return path_; }

 private:
  testing::TempDir dir_;
  std::string identifier_;
  std::string path_;
  std::vector<pid_t> children_;
};

TEST(SingleInstance, CopyStartedRightAfterTheExecutableWasWrittenIsHandedOver) {
  SleepBundle bundle;
  SingleInstance rule(bundle.identifier(), bundle.path(), bundle.executable());
  for (int probe = 0; probe < 5; ++probe) {
    bundle.writeExecutable();
    pid_t copy = bundle.start();
    EXPECT_EQ(rule.findCopyToActivate(), std::optional<pid_t>(copy)) << "probe " << probe;
    EXPECT_FALSE(bundle.endsWithin(copy, 0.3)) << "probe " << probe;
    bundle.stop(copy);
  }
}

TEST(SingleInstance, CopyStartedBeforeTheExecutableWasReplacedIsKilled) {
  SleepBundle bundle;
  bundle.writeExecutable();
  pid_t copy = bundle.start();
  SingleInstance rule(bundle.identifier(), bundle.path(), bundle.executable());
  ASSERT_EQ(rule.findCopyToActivate(), std::optional<pid_t>(copy));
  // Replaced two seconds after the copy started.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  times[1].tv_sec += 2;
  ASSERT_EQ(::utimensat(AT_FDCWD, bundle.executable().c_str(), times, 0), 0);
  EXPECT_EQ(rule.findCopyToActivate(), std::nullopt);
  EXPECT_TRUE(bundle.endsWithin(copy, 30.0));
}

// ---- The activation listener ---------------------------------------------------------------

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = unixAddress(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket at `path`, as a live copy holds it; -1 on failure.
int listenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = unixAddress(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ActivationListenerTest : public ::testing::Test {
 protected:
  testing::TempDir runtime;
  testing::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path()};
  SingleInstance instance{"com.zoqen.test.listener", runtime.path(), runtime / "bin/none"};
  int activations = 0;
};

// Whether the peer has ended the connection, without waiting.
bool endedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(ActivationListenerTest, SilentClientNeitherStallsTheMainLoopNorBlocksOthers) {
  // A read deadline far away: the silent client holds its connection for the whole test.
  ActivationListener listener(
      instance.socketPath(::getpid()), [this] { ++activations; }, 600000);
  ASSERT_TRUE(listener.start());
  int silent = connectUnix(instance.socketPath(::getpid()));
  ASSERT_GE(silent, 0);
  // Should the listener ever wait for the silent client in place, a guard ends the client, so that
  // the test fails instead of hanging.
  testing::HangGuard guard(60, [silent] { ::shutdown(silent, SHUT_RDWR); });
  // Another copy asks for activation after the silent client connected: connections are taken in
  // order, so the listener is reading the silent one when the request comes.
  EXPECT_TRUE(instance.activate(::getpid()));
  EXPECT_TRUE(testing::spinUntil([this] { return activations == 1; }, 30.0));
  EXPECT_FALSE(guard.fired()) << "the activation waited for the silent client";
  EXPECT_FALSE(endedByPeer(silent)) << "the silent connection was dropped before the activation";
  guard.release();
  ::close(silent);
  EXPECT_EQ(activations, 1);
}

TEST_F(ActivationListenerTest, SilentClientIsDroppedAtTheReadDeadline) {
  instance.listen([this] { ++activations; });
  const gint64 connecting = g_get_monotonic_time();  // the read deadline starts later
  int silent = connectUnix(instance.socketPath(::getpid()));
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(testing::spinUntil([&] { return endedByPeer(silent); }, 60.0))
      << "the silent connection was never closed by the listener";
  EXPECT_GE((g_get_monotonic_time() - connecting) / 1e6, ActivationListener::kReadDeadlineMs / 1000.0);
  ::close(silent);
  EXPECT_EQ(activations, 0);
}

TEST_F(ActivationListenerTest, StaleSocketsOfDeadCopiesAreReplacedOrRemoved) {
  // A socket of this process's id left behind (a dead copy whose id came round again) and one of
  // a copy that has died since.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // A socket file as a killed copy leaves it: bound, then closed without being removed.
  for (pid_t pid : {::getpid(), dead}) ::close(listenUnix(instance.socketPath(pid)));
  ASSERT_TRUE(exists(instance.socketPath(dead)));
  // A copy that is alive and listening keeps its socket.
  std::string live = instance.socketPath(::getpid() + 100000);
  int liveFd = listenUnix(live);
  ASSERT_GE(liveFd, 0);
  // Files that are no activation sockets stay as they are.
  std::string other = runtime / "com.zoqen.test.listener.notes";
  testing::writeFile(other, "x");

  instance.listen([this] { ++activations; });
  EXPECT_TRUE(instance.activate(::getpid()));
  EXPECT_TRUE(testing::spinUntil([this] { return activations == 1; }, 3.0));
  EXPECT_FALSE(exists(instance.socketPath(dead)));
  EXPECT_TRUE(exists(live));
  EXPECT_TRUE(exists(other));
  ::close(liveFd);
}

}  // namespace
}  // namespace zq
