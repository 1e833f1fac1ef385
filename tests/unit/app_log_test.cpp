/*
 * Checks the log file and two helpers that read the environment. The log tests write through
 * AppLog into a temporary folder and read the file back, to pin down the line format, the file
 * mode, the trimming at 2 MiB and the behaviour with several writers. The folder tests set
 * variables in the shared ProcessEnvironment first, because path resolution and the verbose switch
 * take their answers from there.
 */
#include "support/app_log.h"
#include "app/folders.h"
#include "support/environment.h"
#include "support/settings_store.h"
#include "support/user_dirs.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

using testing::readFile;
using testing::TempDir;

TEST(AppLog, FirstWriteCreatesFolderAndOneLine0600) {
  TempDir root;
  AppLog log(root / "cache/MacBrambix_Temp");
  log.write("[HTTP] hello");
  std::string content = readFile(log.filePath());
  ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
  EXPECT_EQ(content.front(), '[');
  // The stamp has 20 characters, as in 2025-03-01T08:05:09Z. With the opening bracket at index 0,
  // the Z falls at 20 and the closing bracket at 21.
  EXPECT_EQ(content.substr(21), "] [HTTP] hello\n");
  EXPECT_EQ(content[20], 'Z');
  struct stat st {};
  ASSERT_EQ(stat(log.filePath().c_str(), &st), 0);
  // The mask leaves out the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppLog, MultiLineMessageHasOneStamp) {
  TempDir dir;
  AppLog log(dir.path());
  log.write("a\nb");
  std::string content = readFile(log.filePath());
  EXPECT_EQ(content.substr(content.size() - 6), "] a\nb\n");
  // The message has no bracket of its own, so a single one in the file means a single stamp.
  EXPECT_EQ(std::count(content.begin(), content.end(), '['), 1);
}

TEST(AppLog, TrimKeepsLastHalfMegabyteEndingWithNewLine) {
  TempDir dir;
  AppLog log(dir.path());
  {
    std::ofstream out(log.filePath(), std::ios::binary);
    // The new line takes 124 bytes: 23 for the stamp with its brackets and space, 100 for the
    // message, 1 for the line feed. 2097100 + 124 = 2097224 is 72 over the limit of 2097152, so
    // this write has to trim.
    out << std::string(2097100, 'x');
  }
  std::string message(100, 'm');
  log.write(message);
  std::string content = readFile(log.filePath());
  ASSERT_EQ(content.size(), 524288u);
  // The cut takes the oldest bytes: the line just written must survive whole at the end.
  EXPECT_EQ(content.substr(content.size() - message.size() - 1), message + "\n");
}

TEST(AppLog, ExactlyTwoMebibytesStaysWhole) {
  TempDir dir;
  AppLog log(dir.path());
  // Stamps all have the same length, so the one for time 0 can measure the line: 25 bytes for "m".
  // Filling up to 2097152 - 25 makes the write land exactly on the limit, which must not trim.
  std::string probe = "[" + AppLog::isoTimestamp(0) + "] m\n";
  {
    std::ofstream out(log.filePath(), std::ios::binary);
    out << std::string(2097152 - probe.size(), 'x');
  }
  log.write("m");
  EXPECT_EQ(readFile(log.filePath()).size(), 2097152u);
}

TEST(AppLog, ConcurrentWritersLoseNothing) {
  TempDir dir;
  AppLog log(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.write("w" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  std::string content = readFile(log.filePath());
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1600);
  // Finding the last message of each thread between its bracket and its line feed shows that lines
  // do not run into each other. The count above covers the rest: 8 threads times 200 lines.
  for (int t = 0; t < 8; ++t) EXPECT_NE(content.find("] w" + std::to_string(t) + "-199\n"), std::string::npos);
}

// Two copies of the host share one log: one may read the file while the other has just cut it
// to nothing. Logging must never throw (from a worker thread that ends the process).
TEST(AppLog, TwoCopiesTrimmingOneLogNeverThrow) {
  TempDir dir;
  AppLog first(dir.path()), second(dir.path());
  const std::string big(1600000, 'b');  // every write goes past the limit and trims
  std::atomic<int> thrown{0};
  auto writer = [&](AppLog& log) {
    // A trim leaves 524288 bytes, and 1600000 more go past 2097152 again, so the two writers keep
    // cutting the file under each other.
    for (int i = 0; i < 200; ++i) {
      try {
        log.write(big);
      } catch (...) {
        ++thrown;
      }
    }
  };
  std::thread a(writer, std::ref(first)), b(writer, std::ref(second));
  a.join();
  b.join();
  EXPECT_EQ(thrown.load(), 0);
  // Alone again, the log is whole and under its limit.
  first.write("last");
  std::string content = readFile(first.filePath());
  EXPECT_LE(content.size(), 2097152u);
  EXPECT_EQ(content.substr(content.size() - 7), "] last\n");
}

// Month, day, hour, minute and second are all below ten here, so each one shows its leading zero.
TEST(AppLog, TimestampFormat) { EXPECT_EQ(AppLog::isoTimestamp(1740816309), "2025-03-01T08:05:09Z"); }

// Gives each test its own home and data folder. The member root is declared after dir because its
// initialiser reads dir.
class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessEnvironment::shared().set("HOME", root + "/home");
    ProcessEnvironment::shared().set("XDG_DATA_HOME", root + "/data");
  }
  TempDir dir;
  std::string root = dir.path();
};

// A lone ~ or a leading ~/ becomes HOME, and an absolute path or an unknown user's ~name stays as
// typed. Anything else is joined to the data folder without folding "..", so an empty path gives
// that folder with a trailing slash.
TEST_F(FoldersTest, ResolvePathTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/etc/hosts", "/etc/hosts"},  {"~/notes.txt", root + "/home/notes.txt"},
      {"~", root + "/home"},         {"a/../b.txt", root + "/data/ZoqenAI/a/../b.txt"},
      {"", root + "/data/ZoqenAI/"}, {"~nosuchuser_zq/x", "~nosuchuser_zq/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePath(c.in), c.out) << c.in;
  struct stat st {};
  // The test never makes this folder itself; resolving the paths has to create it.
  EXPECT_EQ(stat((root + "/data/ZoqenAI").c_str(), &st), 0);
}

TEST_F(FoldersTest, VerboseBridgeLog) {
  SettingsStore settings(root + "/settings.json");
  // Without the setting, only the exact text "1" turns the log on; "true" and " 1" do not.
  struct Case {
    const char* env;
    bool expected;
  } cases[] = {{"1", true}, {"true", false}, {" 1", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.env) ProcessEnvironment::shared().set("ZQ_VERBOSE_BRIDGE", c.env);
    else ProcessEnvironment::shared().unset("ZQ_VERBOSE_BRIDGE");
    EXPECT_EQ(verboseBridgeLog(settings), c.expected) << (c.env ? c.env : "(unset)");
  }
  // A stored true is enough by itself, even against "0" in the environment.
  settings.set("ZQVerboseBridge", true);
  ProcessEnvironment::shared().set("ZQ_VERBOSE_BRIDGE", "0");
  EXPECT_TRUE(verboseBridgeLog(settings));
  settings.set("ZQVerboseBridge", "yes");  // wrong type counts as missing
  EXPECT_FALSE(verboseBridgeLog(settings));
  ProcessEnvironment::shared().unset("ZQ_VERBOSE_BRIDGE");
}

}  // namespace
}  // namespace zq
