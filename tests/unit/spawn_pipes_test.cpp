#include "support/spawn.h"

#include "support/background_workers.h"
#include "support/child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

using testing::openDescriptorCount;

std::string readToEnd(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(SpawnWithOutputPipes, BothStreamsArriveSeparatelyAndEnd) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"/bin/sh", "-c", "printf out; printf err >&2"};
  request.stdinFd = -2;
  PipedSpawn started = spawnWithOutputPipes(request);
  ASSERT_TRUE(started.spawned.ok()) << started.spawned.errorText();
  EXPECT_FALSE(started.pipeFailed);
  // Only the child held the write ends, so both reads reach end of file once it has gone.
  std::string err = readToEnd(started.errFd);
  std::string out = readToEnd(started.outFd);
  EXPECT_EQ(waitForChild(started.spawned.pid), 0);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
}

TEST(SpawnWithOutputPipes, FailedStartLeavesNothingOpen) {
  size_t before = openDescriptorCount();
  SpawnRequest request;
  request.program = "/nonexistent/program";
  request.args = {"/nonexistent/program"};
  PipedSpawn started = spawnWithOutputPipes(request);
  EXPECT_FALSE(started.spawned.ok());
  EXPECT_FALSE(started.pipeFailed);
  EXPECT_EQ(started.spawned.error, ENOENT);
  EXPECT_EQ(started.outFd, -1);
  EXPECT_EQ(started.errFd, -1);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ChildProcess, IsReapedAndWithoutAWorkerNeverStarted) {
  testing::TempDir folder;
  auto touching = [](const std::string& marker) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"/bin/sh", "-c", "touch '" + marker + "'; exit 3"};
    return request;
  };

  testing::OneBusyWorker oneWorker;
  ASSERT_TRUE(oneWorker.busy());
  int error = 0;
  EXPECT_EQ(ChildProcess::start(touching(folder / "refused"), &error, &oneWorker.pool), nullptr);
  EXPECT_EQ(error, EAGAIN);
  oneWorker.release();

  // Once the worker is idle again a start goes through; that child runs to its end, and a child of
  // the refused start would have had longer than that to leave its mark.
  std::shared_ptr<ChildProcess> child;
  ASSERT_TRUE(testing::waitFor(
      [&] { return (child = ChildProcess::start(touching(folder / "ran"), &error, &oneWorker.pool)) != nullptr; },
      30.0));
  ASSERT_TRUE(child->waitForExit(30));
  EXPECT_EQ(shellExitCode(child->waitStatus()), 3);
  EXPECT_TRUE(std::filesystem::exists(folder / "ran"));
  EXPECT_FALSE(std::filesystem::exists(folder / "refused"));
  siginfo_t info{};
  EXPECT_NE(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0) << "reaped";
}

// The wait for a child is long-lived work: past the long share no child starts, while short work
// still finds a worker.
TEST(ChildProcess, WaitsKeepToTheLongShareOfTheWorkers) {
  BackgroundWorkers workers(std::chrono::seconds(10), 3, 1);
  SpawnRequest request;
  request.program = "/bin/sleep";
  request.args = {"/bin/sleep", "30"};
  auto first = ChildProcess::start(request, nullptr, &workers);
  ASSERT_NE(first, nullptr);
  int error = 0;
  EXPECT_EQ(ChildProcess::start(request, &error, &workers), nullptr);
  EXPECT_EQ(error, EAGAIN);
  std::promise<void> ran;
  EXPECT_TRUE(workers.post([&ran] { ran.set_value(); }));
  // Run while the first child (asleep for 30 s) still holds the long share.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(first->waitForExit(0));
  first->kill();
  EXPECT_TRUE(first->waitForExit(30));
}

TEST(ShellExitCode, ExitStatusOrSignalAboveOneHundredTwentyEight) {
  struct Case {
    int waitStatus, code;
  };
  const Case cases[] = {
      {0, 0},
      {3 << 8, 3},
      {255 << 8, 255},  // exited
      {SIGKILL, 128 + SIGKILL},
      {SIGSEGV | 0x80, 128 + SIGSEGV},  // killed; the core-dump bit is ignored
      {-1, -1},                         // no status: could not wait
  };
  for (const auto& c : cases) EXPECT_EQ(shellExitCode(c.waitStatus), c.code) << c.waitStatus;
}

// Both pipes are read at once: each child below fills one pipe while the other is still open, so
// reading one to its end first would block for ever. Past the limit bytes are read and dropped.
TEST(OutputPipeReader, ReadsBothStreamsAtOnceAndKeepsEachWithinItsLimit) {
  struct Case {
    const char* script;
    size_t limit;
    size_t outSize, errSize;
    bool outTruncated, errTruncated;
  } cases[] = {
      {"head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero", SIZE_MAX, 200000, 300000, false, false},
      {"head -c 300000 /dev/zero; head -c 7 /dev/zero >&2", 1000, 1000, 7, true, false},
      {"printf abc; printf de >&2", 3, 3, 2, false, false},
      {"true", 10, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"/bin/sh", "-c", c.script};
    request.stdinFd = -2;
    PipedSpawn started = spawnWithOutputPipes(request);
    ASSERT_TRUE(started.spawned.ok()) << started.spawned.errorText();
    OutputPipeReader reader(started.outFd, started.errFd, c.limit);
    reader.readToEnd();
    EXPECT_TRUE(reader.ended()) << c.script;
    EXPECT_EQ(waitForChild(started.spawned.pid), 0) << c.script;
    EXPECT_EQ(reader.out().bytes.size(), c.outSize) << c.script;
    EXPECT_EQ(reader.err().bytes.size(), c.errSize) << c.script;
    EXPECT_EQ(reader.out().truncated, c.outTruncated) << c.script;
    EXPECT_EQ(reader.err().truncated, c.errTruncated) << c.script;
  }
  OutputPipeReader none(-1, -1);
  EXPECT_TRUE(none.ended());
}

TEST(OutputPipeReader, AReadableWakeDescriptorEndsTheWaitAndLeavesThePipesOpen) {
  size_t before = openDescriptorCount();
  SpawnRequest request;
  request.program = "/bin/sleep";
  request.args = {"/bin/sleep", "30"};
  request.stdinFd = -2;
  PipedSpawn started = spawnWithOutputPipes(request, PipedStreams::OutOnly);
  ASSERT_TRUE(started.spawned.ok()) << started.spawned.errorText();
  EXPECT_EQ(started.errFd, -1) << "stderr stays as the request says";
  {
    OutputPipeReader reader(started.outFd, started.errFd);
    int wake[2];
    ASSERT_TRUE(makePipe(wake));
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
    // The child sleeps on with its pipe open: only the wake can end a wait far shorter than its time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reader.readAvailable(60000, wake[0]));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(reader.ended());
    EXPECT_TRUE(reader.readAvailable(50));  // nothing comes: a plain time-out
    EXPECT_FALSE(reader.ended());
    ::close(wake[0]);
    ::close(wake[1]);
    ::kill(started.spawned.pid, SIGKILL);
    reader.readToEnd();
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(reader.out().bytes, "");
  }
  waitForChild(started.spawned.pid);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(PeekChildExit, SeesTheExitWithoutReapingAndALostChildAfterwards) {
  struct Case {
    const char* script;
    int signal;  // sent once the child runs; 0: none
    int exitCode;
  } cases[] = {
      {"exit 3", 0, 3},
      {"exec sleep 30", SIGKILL, 128 + SIGKILL},
      {"exec sleep 30", SIGTERM, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"/bin/sh", "-c", c.script};
    SpawnResult spawned = spawnProcess(request);
    ASSERT_TRUE(spawned.ok());
    if (c.signal) {
      EXPECT_FALSE(peekChildExit(spawned.pid, ExitWait::Poll).exited) << c.script << ": still running";
      ::kill(spawned.pid, c.signal);
    }
    ChildExit seen = peekChildExit(spawned.pid, ExitWait::Block);
    EXPECT_TRUE(seen.exited);
    EXPECT_FALSE(seen.lost);
    EXPECT_EQ(shellExitCode(seen.waitStatus), c.exitCode) << c.script;
    ChildExit again = peekChildExit(spawned.pid, ExitWait::Poll);
    EXPECT_TRUE(again.exited) << "not reaped by a look";
    EXPECT_EQ(again.waitStatus, seen.waitStatus);
    EXPECT_EQ(waitForChild(spawned.pid), seen.waitStatus) << "reaped with the status seen";
    ChildExit lost = peekChildExit(spawned.pid, ExitWait::Poll);
    EXPECT_TRUE(lost.exited && lost.lost) << c.script;
    EXPECT_EQ(lost.waitStatus, -1);
  }
}

}  // namespace
}  // namespace zq
