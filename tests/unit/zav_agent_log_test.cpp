// The agent log holds the service's sign-in token: whatever was at the path before, the token is
// only ever written into a file that nobody else can read, nor still reads through an earlier
// descriptor.
#include "agent/zav_agent_log.h"

#include "support/atomic_file.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

struct LogCase {
  const char* name;
  std::optional<mode_t> existingMode;  // none: no file at the path
};

class ZavAgentLogTest : public ::testing::TestWithParam<LogCase> {
 protected:
  void SetUp() override {
    folder_ = temp_.path();
    ASSERT_FALSE(folder_.empty());
    savedUmask_ = ::umask(0);  // the file must be private on its own, not by the umask
  }
  void TearDown() override { ::umask(savedUmask_); }

  testing::TempDir temp_;
  std::string folder_;
  mode_t savedUmask_ = 0;
};

TEST_P(ZavAgentLogTest, TheTokenOnlyReachesAPrivateFileNobodyElseHoldsOpen) {
  const LogCase& c = GetParam();
  const std::string path = folder_ + "/logs/zav-web.log";
  int earlierReader = -1;
  if (c.existingMode) {
    ASSERT_TRUE(makeFolders(folder_ + "/logs"));
    ASSERT_TRUE(writeFileAtomically(path, "old log with http://127.0.0.1:1/?token=old\n", *c.existingMode));
    // Someone else who could read the file before keeps it open (only the owner can open a
    // private one, so that case needs no check).
    if (*c.existingMode & 077) {
      earlierReader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(earlierReader, 0);
    }
  }

  int fd = openZavLogForLaunch(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  const std::string token = "http://127.0.0.1:2/?token=new-secret\n";
  ASSERT_EQ(::write(fd, token.data(), token.size()), static_cast<ssize_t>(token.size()));
  ::close(fd);

  std::string text;
  ASSERT_TRUE(readWholeFile(path, text));
  EXPECT_EQ(text, token);
  struct stat onDisk {};
  ASSERT_EQ(::stat(path.c_str(), &onDisk), 0);
  EXPECT_EQ(onDisk.st_mode & 07777, 0600u);
  if (earlierReader >= 0) {
    std::string seen;
    char buffer[4096];
    ssize_t n;
    while ((n = ::pread(earlierReader, buffer, sizeof buffer, static_cast<off_t>(seen.size()))) > 0) {
      seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(earlierReader);
    EXPECT_EQ(seen.find("new-secret"), std::string::npos) << "an earlier descriptor reads the new token";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ZavAgentLogTest,
                         ::testing::Values(LogCase{"Missing", std::nullopt}, LogCase{"PrivateAlready", 0600},
                                           LogCase{"ReadableByGroup", 0640}, LogCase{"ReadableByAll", 0644},
                                           LogCase{"WritableByAll", 0666}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq
