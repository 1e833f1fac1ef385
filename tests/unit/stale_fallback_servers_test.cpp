/*
 * Checks three things about the fallback-server clean-up: which processes it selects, how it ends
 * them, and how callers wait for it. The first test starts harmless children with made-up command
 * lines and compares the list from `processesToEnd` with what each case expects. The second hands
 * its own children straight to `endProcesses` and measures the wait. The third replaces both the
 * sweep and the background runner with lambdas, so it controls when a sweep finishes.
 */
#include "pageserver/stale_fallback_servers.h"
#include "pageserver/port_owner.h"
#include "support/spawn.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

using testing::TempDir;
using testing::waitFor;

// Children of this test only: the sweep itself is never run here, as it would end such servers
// of anyone on the machine.
struct Children {
  // SIGKILL, because some children ignore SIGTERM. Waiting afterwards reaps each child, so no
  // zombies outlive the test.
  ~Children() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      waitForChild(pid);
    }
  }
  // `args` includes argv[0], so a child can run one program while its command line shows another.
  // Returns -1 when the spawn fails, and then records nothing.
  pid_t start(const std::string& program, std::vector<std::string> args, const std::string& folder = "") {
    SpawnRequest request;
    request.program = program;
    request.args = std::move(args);
    request.workingDir = folder;
    request.stdinFd = request.stdoutFd = request.stderrFd = -2;
    SpawnResult child = spawnProcess(request);
    if (!child.ok()) return -1;
    pids.push_back(child.pid);
    return child.pid;
  }
  // A process whose command line begins with `shownAs` and that does nothing.
  pid_t idle(const std::string& shownAs) { return start("/bin/sleep", {shownAs, "60"}); }
  // Holds only children not yet reaped: a reaped pid may be reused, and the destructor would kill
  // its new owner.
  std::vector<pid_t> pids;
};

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Finds the socket inodes on the port, then looks for one held by the process. The connecting
// child must count here as well as the listener.
bool holdsSocketOn(pid_t pid, uint16_t port) {
  auto inodes = tcpSocketInodesOnPort(port);
  return std::any_of(inodes.begin(), inodes.end(),
                     [pid](unsigned long inode) { return processHoldsSocketInode(pid, inode); });
}

TEST(StaleFallbackServers, FindsTheServersOfThisFolderAndNothingElse) {
  TempDir dir;
  std::filesystem::create_directories(dir / "res/sub");
  std::filesystem::create_directories(dir / "other");
  const std::string res = dir / "res";
  std::mt19937 random{std::random_device{}()};
  const auto port = static_cast<uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(random));
  const std::string listen =
      "import socket,sys,time\n"
      "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('127.0.0.1',int(sys.argv[1])));s.listen();time.sleep(60)";
  // The two children start together: the connecting one tries again until the listener is up.
  const std::string connect =
      "import socket,sys,time\n"
      "for _ in range(500):\n"
      "  try: c=socket.create_connection(('127.0.0.1',int(sys.argv[1])));break\n"
      "  except OSError: time.sleep(0.02)\n"
      "time.sleep(60)";
  const std::string python = "python3 -m http.server 8899";

  Children children;
  struct Expectation {
    const char* what;
    pid_t pid;
    bool ended;
  };
  // The order matters: the wait below picks the two socket-holding Python children as cases[4] and
  // cases[5]. The PHP pair shows that the address decides, not the folder: 8905 is expected
  // although it serves /anywhere, 8807 is not although it serves `res`.
  std::vector<Expectation> cases = {
      {"Ruby server of this folder", children.idle("/usr/bin/ruby -run -e httpd " + res + " -p 8899"), true},
      {"Ruby server of another folder", children.idle("/usr/bin/ruby -run -e httpd " + (dir / "other") + " -p 8899"),
       false},
      // It ignores SIGTERM: the clean-up of an app launched meanwhile on this machine ends every
      // such server, whoever started it.
      {"PHP server on 127.0.0.1:89..",
       children.start("/bin/sh",
                      {"/usr/bin/php -S 127.0.0.1:8905 -t /anywhere", "-c", "trap '' TERM; sleep 60 & wait"}),
       true},
      {"PHP server on 127.0.0.1:88..", children.idle("/usr/bin/php -S 127.0.0.1:8807 -t " + res), false},
      {"Python server in the folder, listening on the port",
       children.start("/usr/bin/python3", {python, "-c", listen, std::to_string(port)}, res + "/sub"), true},
      {"Python server elsewhere, connected to the port",
       children.start("/usr/bin/python3", {python, "-c", connect, std::to_string(port)}, dir / "other"), false},
      {"Python server in the folder without a socket on the port", children.idle(python), false},
      {"another program in the folder", children.start("/bin/sleep", {"sleep", "60"}, res), false},
  };
  // A failed start gives -1, which is never found, so cases expected to be absent would pass
  // without testing anything.
  for (const auto& c : cases) ASSERT_GT(c.pid, 0) << c.what;
  ASSERT_TRUE(waitFor([&] { return holdsSocketOn(cases[4].pid, port) && holdsSocketOn(cases[5].pid, port); }, 10.0))
      << "the Python children did not take their sockets";

  std::vector<pid_t> found = StaleFallbackServers::processesToEnd(res, port);
  // Tests membership rather than equal lists, since matching servers of others on the machine may
  // be listed too.
  for (const auto& c : cases) EXPECT_EQ(contains(found, c.pid), c.ended) << c.what;
  EXPECT_FALSE(contains(found, ::getpid()));
}

// Whether the kernel records SIGTERM as ignored by the process: the shell's trap is set.
bool ignoresTerm(pid_t pid) {
  std::string status = testing::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("SigIgn:");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  // Signal n is bit n-1 of the hexadecimal mask: SIGTERM is 15, so a mask of 4000 shifted right by
  // 14 gives 1.
  return (mask >> (SIGTERM - 1)) & 1;
}

TEST(StaleFallbackServers, EndingWaitsForTheServersToGoButNotForEver) {
  Children children;
  pid_t obedient = children.idle("sleep");
  pid_t stubborn = children.start("/bin/sh", {"sh", "-c", "trap '' TERM; sleep 60 & wait; sleep 60"});
  ASSERT_GT(obedient, 0);
  ASSERT_GT(stubborn, 0);
  // Without this wait SIGTERM could arrive before the trap is set and end the shell.
  ASSERT_TRUE(waitFor([&] { return ignoresTerm(stubborn); }, 20.0)) << "the trap was never set";

  // Ending returns once the server has gone: a wait far longer than the test could take ends only
  // by the server's going.
  constexpr auto kHangGuard = std::chrono::seconds(60);
  auto started = std::chrono::steady_clock::now();
  StaleFallbackServers::endProcesses({obedient}, kHangGuard);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kHangGuard) << "the wait ran out";
  int status = 0;
  // The child stays a zombie until this call reaps it, so `endProcesses` has to count a zombie as
  // gone.
  ASSERT_EQ(::waitpid(obedient, &status, WNOHANG), obedient) << "returned before the server had gone";
  children.pids.erase(std::find(children.pids.begin(), children.pids.end(), obedient));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // One that stays is waited for the whole wait, and no longer.
  started = std::chrono::steady_clock::now();
  StaleFallbackServers::endProcesses({stubborn});
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, StaleFallbackServers::kExitWait);
  EXPECT_LT(waited, 10 * StaleFallbackServers::kExitWait) << "a guard against a hang only";
  EXPECT_EQ(::kill(stubborn, 0), 0) << "a server that ignores the signal is left running";
  // Signal 0 also succeeds on a zombie; only a waitpid result of 0 shows that the child is still
  // running.
  EXPECT_EQ(::waitpid(stubborn, &status, WNOHANG), 0) << "a server that ignores the signal is left running";
}

TEST(StaleFallbackServers, WaitingEndsWithTheSweepAndNeverBlocksWhenNoneStarted) {
  StaleFallbackServers none;
  EXPECT_TRUE(none.waitUntilSwept(std::chrono::milliseconds(0)));

  StaleFallbackServers servers;
  std::atomic<bool> release{false};
  std::thread runner;
  servers.start(
      [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      },
      [&](std::function<void()> task) {
        runner = std::thread(std::move(task));
        return true;
      });
  // A timed-out wait changes nothing: the same object is waited on again below. EXPECT rather than
  // ASSERT, as returning early would destroy a joinable thread and terminate the program.
  EXPECT_FALSE(servers.waitUntilSwept(std::chrono::milliseconds(100)));
  release = true;
  EXPECT_TRUE(servers.waitUntilSwept(std::chrono::seconds(10)));
  runner.join();

  // A refused background task runs the sweep at once.
  StaleFallbackServers refused;
  bool swept = false;
  // The runner drops the task and returns false, so `start` must run the sweep itself before
  // returning; a plain bool is enough.
  refused.start([&] { swept = true; }, [](std::function<void()>) { return false; });
  EXPECT_TRUE(swept);
  EXPECT_TRUE(refused.waitUntilSwept(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace zq
