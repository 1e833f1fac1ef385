#include "support/spawn.h"

#include "support/background_workers.h"
#include "support/child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <sys/wait.h>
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
  std::string marker = folder / "ran";
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"/bin/sh", "-c", "touch '" + marker + "'; exit 3"};

  testing::OneBusyWorker oneWorker;
  ASSERT_TRUE(oneWorker.busy());
  int error = 0;
  EXPECT_EQ(ChildProcess::start(request, &error, &oneWorker.pool), nullptr);
  EXPECT_EQ(error, EAGAIN);
  oneWorker.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto child = ChildProcess::start(request, &error, &oneWorker.pool);
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->waitForExit(5));
  EXPECT_EQ(shellExitCode(child->waitStatus()), 3);
  EXPECT_TRUE(std::filesystem::exists(marker));
  siginfo_t info{};
  EXPECT_NE(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0)
      << "reaped";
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
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(1)), std::future_status::ready);
  first->kill();
  EXPECT_TRUE(first->waitForExit(5));
}

}  // namespace
}  // namespace zq
