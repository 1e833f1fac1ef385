/*
 * Exercises the file commands a page can send, and the path and read helpers beneath them, against
 * real files in temporary folders. Most handler tests use one fixture: the paths are rewritten as
 * the dispatcher would, the handler runs in place, and its reply is posted to the event loop and
 * ends as a script in a recording web view. A test must therefore spin the loop before it looks at
 * the view, which the draining helper does with a marker posted last. Reads that might block or
 * grow without end run in a limited child process or on workers under a time guard.
 */
#include "capabilities/files/file_actions.h"
#include "bridge/reply_channels.h"
#include "bridge_fakes.h"
#include "hang_guard.h"
#include "platform/folder_chooser.h"
#include "support/background_workers.h"
#include "support/base64.h"
#include "support/expand_path.h"
#include "support/file_ops.h"
#include "support/free_memory.h"
#include "support/user_dirs.h"
#include "support/utf8.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zq {
namespace {

using testing::exists;
using testing::FakeChooser;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

using Handler = void (FileActions::*)(const std::string&, const Json&, const Json&);

// With position 0 rfind can match only at the start, so a long text is not searched through.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Creates missing parents too and accepts a folder that already exists, so tests may call it for
// overlapping trees.
void makeFolder(const std::string& path) { fs::create_directories(path); }

// ---------------------------------------------------------------------------------------------
// Path steps

TEST(ExpandPath, OnlyLoneTildeAndTildeSlashExpand) {
  ScopedEnv home("HOME", "/home/tester");
  // A tilde followed by a name, or one that is not in front, stays as it is. "~/" keeps its slash,
  // so the result ends in one as well.
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/tester"}, {"~/docs", "/home/tester/docs"}, {"~/", "/home/tester/"},  {"~root/x", "~root/x"},
      {"a/b~", "a/b~"},      {"/abs/~/x", "/abs/~/x"},        {"relative", "relative"}, {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(expandPath(input), expected) << input;
}

TEST(ResolvePagePath, AbsoluteTildeAndDataFolderRelative) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    std::string path, resolved;
    // How often the data folder must be asked for. Absolute and tilde paths expect 0, so the
    // lookup happens just for the paths that need it.
    int folderAsked;
  };
  // Joining is plain text: "notes/../a.txt" keeps its dots, and the empty path becomes "/data/"
  // with a trailing slash. A path that starts with a tilde is not treated as relative even when
  // the tilde does not expand.
  const Case cases[] = {
      {"/etc/hosts", "/etc/hosts", 0},
      {"~/a.txt", "/home/tester/a.txt", 0},
      {"~", "/home/tester", 0},
      {"~nosuchuser_zq/x", "~nosuchuser_zq/x", 0},
      {"notes/../a.txt", "/data/notes/../a.txt", 1},
      {"", "/data/", 1},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto dataDir = [&asked] {
      ++asked;
      return std::string("/data");
    };
    EXPECT_EQ(resolvePagePath(c.path, dataDir), c.resolved) << c.path;
    EXPECT_EQ(asked, c.folderAsked) << c.path;
    // The overload that takes the folder as a string must agree with the one that takes a
    // function.
    EXPECT_EQ(resolvePagePath(c.path, std::string("/data")), c.resolved) << c.path;
  }
}

TEST(PathSegments, EveryPieceBetweenSlashesEmptyOnesIncluded) {
  // A path with n slashes gives n + 1 pieces. "/a//b/" has four slashes and so five pieces, three
  // of them empty, and even the empty path gives one. Dots are returned like any other piece.
  const std::pair<std::string, std::vector<std::string_view>> cases[] = {
      {"", {""}}, {"a", {"a"}}, {"/", {"", ""}}, {"/a//b/", {"", "a", "", "b", ""}}, {"./../.x", {".", "..", ".x"}},
  };
  for (const auto& [path, segments] : cases) EXPECT_EQ(fileops::pathSegments(path), segments) << path;
}

// The second argument decides whether a link in the last position is followed. Links in earlier
// positions are resolved in both cases.
TEST(CanonicalPath, ResolvesLinksDotsAndMissingTails) {
  TempDir tmp;
  // The temporary folder may itself lie behind a link, so the expected results are built on its
  // resolved path.
  std::string real = fileops::canonicalPath(tmp.path(), true);
  makeFolder(tmp / "a/b");
  ASSERT_EQ(::symlink((tmp / "a").c_str(), (tmp / "link").c_str()), 0);
  EXPECT_EQ(fileops::canonicalPath(tmp / "link/b", false), real + "/a/b");
  EXPECT_EQ(fileops::canonicalPath(tmp / "link", false), real + "/link");
  EXPECT_EQ(fileops::canonicalPath(tmp / "link", true), real + "/a");
  // A trailing slash asks for the folder behind the link, so the link is followed although the
  // argument is false.
  EXPECT_EQ(fileops::canonicalPath(tmp / "link/", false), real + "/a");
  // The link leads to a, then b is entered and left again, and the final dot changes nothing,
  // which leaves a.
  EXPECT_EQ(fileops::canonicalPath(tmp / "link/b/../.", false), real + "/a");
  // Parts that do not exist cannot be links, so ".." simply removes the part before it:
  // missing/x/../y becomes missing/y.
  EXPECT_EQ(fileops::canonicalPath(tmp / "missing/x/../y", false), real + "/missing/y");
  EXPECT_EQ(fileops::canonicalPath("/..", false), "/");
  EXPECT_TRUE(fileops::isSameOrInside("/a/b", "/a"));
  // Sharing the leading characters is not enough: the parent's name must end at a slash. The root
  // below is the special case, since it already ends in one.
  EXPECT_FALSE(fileops::isSameOrInside("/ab", "/a"));
  EXPECT_TRUE(fileops::isSameOrInside("/x", "/"));
}

// Runs `body` in a child process with a time limit and an address-space limit, so a read that
// blocks or grows without end fails the test instead of hanging it or exhausting the machine.
// Returns the child's exit code, 254 for an exception, or -1 when it was ended by a signal.
// Without the address-space limit (`limitAddressSpace` false) many threads may reserve their arenas.
int exitCodeOfBoundedChild(const std::function<int()>& body, unsigned seconds = 20, bool limitAddressSpace = true) {
  // The child works on a copy of this process's memory, so values that body stores are lost and
  // its exit code is the one result that returns.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    long long addressSpaceKiB = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // "VmSize:" is 7 characters long, and atoll skips the blanks that follow it. The number is
      // in KiB.
      if (line.rfind("VmSize:", 0) == 0) addressSpaceKiB = std::atoll(line.c_str() + 7);
    }
    struct rlimit limit {};
    // The limit counts everything already mapped, so it is set relative to the present size. With
    // 200000 KiB in use it is (200000 + 1048576) * 1024 = 1278541824 bytes.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(addressSpaceKiB + (1 << 20)) * 1024;  // + 1 GiB
    if (limitAddressSpace) ::setrlimit(RLIMIT_AS, &limit);
    int code = 254;  // an exception: the child must never go on into the rest of the test run
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  // -2 means that the child could not be started or waited for, which keeps it apart from -1, a
  // child ended by a signal such as the alarm.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -2;
  // An exit status carries only 8 bits, so body must return values from 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first two numbers in statm are the total and the resident size in pages. With pages of 4096
// bytes, 1000 resident pages give 4000 KiB.
long long residentKiB() {
  long long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Rounds of 1 MiB reads on every worker at once, each read Base64-encoded as the page's reads are,
// handed to this thread and freed here, with small allocations of the workers' living on between
// them. Once the workers have all ended, the process holds no more than the margin over what it
// held before; the allocator's default kept one or more such buffers per worker (about 20 MiB here).
// The sanitizers' allocators keep freed memory on purpose: the test is built only without them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(FileReads, LargeReadsOnManyWorkersGiveTheirMemoryBack) {
  constexpr int kWorkers = 16, kRounds = 30;
  // 8 MiB is half of what 16 workers would hold if each of them kept one buffer of 1 MiB, so such
  // a leftover exceeds the margin.
  constexpr long long kMarginKiB = 8LL * 1024;
  TempDir tmp;
  std::string path = tmp.path() + "/large.bin";
  std::string content(1 << 20, '\0');
  // Takes bits 24 to 31 of the product, which gives varying bytes instead of a file full of zeros.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 24);
  testing::writeFile(path, content);
  // Releases the 1 MiB buffer before the fork, so the child does not start with it in its memory.
  content = std::string();
  int code = exitCodeOfBoundedChild(
      [&] {
        // Must run before the workers start allocating. As this is the child, the changed
        // allocator setting does not reach the other tests.
        giveLargeBuffersOwnPages();
        // The short idle lifetime lets the workers end soon after the last round, which the
        // measurement below waits for.
        BackgroundWorkers pool(std::chrono::milliseconds(50));
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> results;
        std::deque<std::string> kept;  // small allocations that outlive each read, as replies' bookkeeping does
        // Measured after the pool exists but before the first read, so what is compared is the
        // memory left by the reads.
        long long before = residentKiB();
        for (int round = 0; round < kRounds; ++round) {
          for (int i = 0; i < kWorkers; ++i) {
            // round and i are copied because the loops move on while the task waits. The rest is
            // shared by reference and outlives the tasks of a round, as the round waits for their
            // results.
            bool posted = pool.post([&, round, i] {
              std::string bytes;
              // A failed read adds no result, so the wait below would not be satisfied and the
              // child would be ended by its alarm, which the parent sees as -1.
              if (fileops::readFileBytes(path, bytes) != 0) return;
              // Reads differ in size, as files do.
              bytes.resize(bytes.size() - static_cast<size_t>((round * 7919 + i * 104729) % 500000));
              // Encoding happens before the lock is taken, so the large buffers of several workers
              // really exist at the same time.
              std::string encoded = base64Encode(bytes);
              std::lock_guard<std::mutex> lock(mutex);
              // These blocks of 200 to 679 bytes are allocated between the large buffers and stay
              // behind, which can keep an allocator from returning the memory around them. The
              // list is cut to the newest 64, so it adds little to the measured size itself.
              kept.emplace_back(200 + (round * kWorkers + i) % 2000, 'k');
              if (kept.size() > 64) kept.pop_front();
              // Moving hands over the worker's own buffer, so it is freed later by the thread that
              // clears results, as happens with a real reply.
              results.push_back(std::move(encoded));
              changed.notify_all();
            });
            // The exit codes tell the failures apart: 3 for a refused task, 4 for workers that did
            // not end and 1 for too much memory.
            if (!posted) return 3;
          }
          std::unique_lock<std::mutex> lock(mutex);
          // The condition is checked under the lock, so it does not matter whether the last result
          // arrives before or during the wait. Clearing the list below starts the next round from
          // zero.
          changed.wait(lock, [&] { return results.size() == kWorkers; });
          results.clear();
        }
        // Every worker ends once it has been idle for its lifetime.
        if (!testing::spinUntil([&] { return pool.threadCount() == 0; }, 15)) return 4;
        // May be negative when memory was given back, which passes, since the numbers are signed.
        long long grown = residentKiB() - before;
        // Printed from inside the child because the exit code cannot carry the amount.
        std::fprintf(stderr, "resident growth after the reads: %lld KiB (margin %lld KiB)\n", grown, kMarginKiB);
        return grown <= kMarginKiB ? 0 : 1;
      },
      120, false);
  EXPECT_EQ(code, 0);
}
#endif

TEST(FileReads, OnlyRegularFilesAreReadAndNothingBlocks) {
  TempDir tmp;
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // would hang.
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  testing::writeFile(tmp / "plain.txt", "plain");
  struct Case {
    const char* label;
    std::string path;
    int expected;  // the read's result, or 0 for a read that gives content
  };
  // The expected codes separate the reasons: ENOTSUP for a FIFO or device, EISDIR for a folder and
  // ENOENT for a missing path. The last case needs a read that continues to the end of the data,
  // since trusting the reported size of 0 would give nothing.
  const Case cases[] = {
      {"FIFO nobody writes to", tmp / "pipe", ENOTSUP},
      {"endless device", "/dev/zero", ENOTSUP},
      {"empty device", "/dev/null", ENOTSUP},
      {"folder", tmp.path(), EISDIR},
      {"missing", tmp / "none", ENOENT},
      {"regular file", tmp / "plain.txt", 0},
      {"pseudo file that reports size 0", "/proc/self/status", 0},
  };
  for (const auto& c : cases) {
    // Each case has a child of its own, so one that hangs is ended by the alarm and the remaining
    // cases still run.
    int code = exitCodeOfBoundedChild([&] {
      std::string content;
      int err = fileops::readFileBytes(c.path, content);
      if (err) return err;
      // 255 stands for a read that succeeded but gave nothing. Without it that result would look
      // like the expected 0.
      return content.empty() ? 255 : 0;
    });
    EXPECT_EQ(code, c.expected) << c.label;
  }
  std::string content;
  // Repeated in this process because the child cannot hand back the bytes for comparison.
  ASSERT_EQ(fileops::readFileBytes(tmp / "plain.txt", content), 0);
  EXPECT_EQ(content, "plain");
}

// ---------------------------------------------------------------------------------------------
// Handlers

class FileActionsTest : public ::testing::Test {
 protected:
  // The members already exist when this body runs, so dataDir is usable. keep.txt is the file that
  // later tests check to see that a refused operation changed nothing.
  FileActionsTest() {
    makeFolder(dataDir);
    testing::writeFile(dataDir + "/keep.txt", "keep");
  }

  // The data-folder rule, rooted in the temporary folder.
  std::string resolve(const std::string& path) const {
    if (!path.empty() && path[0] == '/') return path;
    if (!path.empty() && path[0] == '~') return expandTilde(path);
    // The empty path becomes the data folder with a trailing slash. A handler that looked at the
    // rewritten path alone would take a missing name for the whole folder.
    return dataDir + "/" + path;
  }

  // Rewrites "path", "from" and "to" as the dispatcher does and calls the handler.
  void send(Handler handler, const Json& sent, const std::string& id = "r1") {
    // The handler receives both versions: the rewritten one names the file to work on, and the
    // sent one shows what the page really gave.
    Json rewritten = sent;
    if (rewritten.is_object()) {
      for (const char* key : {"path", "from", "to"}) {
        // Numbers, null and lists are left as they are, so the handler's own type checks see them.
        if (rewritten.contains(key) && rewritten[key].is_string())
          rewritten[key] = resolve(rewritten[key].get<std::string>());
      }
    }
    (actions.*handler)(id, rewritten, sent);
  }

  // Every reply delivered so far (posts from one thread keep their order, so a marker posted
  // last tells when all earlier replies have run).
  std::vector<Json> drainReplies() {
    bool marker = false;
    // The marker is queued behind the replies already posted, so once it has run they have reached
    // the view.
    loop.post([&] { marker = true; });
    EXPECT_TRUE(testing::spinUntil([&] { return marker; }));
    std::vector<Json> out;
    // Taking the scripts empties the recording, so a reply is returned by one drain and not again
    // by the next.
    for (const auto& script : view.takeScripts()) {
      auto reply = testing::parseNamespacedReply(script);
      EXPECT_TRUE(reply) << script;
      if (reply) out.push_back(*reply);
    }
    return out;
  }

  // Calls the handler and returns its one reply.
  Json call(Handler handler, const Json& sent) {
    send(handler, sent, "r1");
    auto replies = drainReplies();
    EXPECT_EQ(replies.size(), 1u);
    // Keeps the accesses below from reading an empty vector; the failed count has already been
    // reported.
    if (replies.empty()) return Json::object();
    EXPECT_EQ(replies[0]["id"], "r1");
    return replies[0];
  }

  // Expects success: an error field fails the test, and a reply without data gives null. The
  // counterpart below does the same for errors and gives an empty text when there is none.
  Json data(Handler handler, const Json& sent) {
    Json reply = call(handler, sent);
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    return reply.value("data", Json());
  }

  std::string error(Handler handler, const Json& sent) {
    Json reply = call(handler, sent);
    EXPECT_FALSE(reply.contains("data")) << reply.dump();
    return reply.value("error", "");
  }

  // Declared in order of dependence. actions comes last and is destroyed first, while the
  // channels, chooser and folder it uses still exist.
  GlibEventLoop loop;
  testing::RecordingWebView view;
  ReplyChannels replies{loop, [this] { return &view; }, {}};
  FakeChooser chooser;
  TempDir tmp;
  // The data folder lies inside the temporary one, so a test can put items next to it and reach
  // them by absolute path.
  std::string dataDir = tmp / "data";
  // The reads run in place, so every reply is queued when the handler returns.
  FileActions actions{replies, chooser, [this](const std::string& p) { return resolve(p); },
                      [](FileActions::Task task) {
                        // Returning true tells the handler that the task was accepted. Returning
                        // false is how the runner refuses a task, which a later test relies on.
                        task();
                        return true;
                      }};
};

// After the rewriting an empty path would be a valid folder, so these checks must use the
// parameters as the page sent them. Otherwise a delete or a write with an empty path would be
// aimed at the data folder.
TEST_F(FileActionsTest, MissingBlankOrEmptyParametersAreJudgedAsSent) {
  struct Case {
    const char* label;
    Handler handler;
    Json sent;
    const char* error;
  };
  // The texts are compared exactly: the Base64 write and the two copy handlers put a blank after
  // 缺少 and the others do not. The three bytes in the ideographic case are one full-width blank,
  // which an ASCII check for blanks would miss.
  const Case cases[] = {
      {"listDir missing", &FileActions::listDir, Json::object(), "缺少path"},
      {"listDir number", &FileActions::listDir, {{"path", 5}}, "缺少path"},
      {"listDir no params", &FileActions::listDir, Json(), "缺少path"},
      {"readFile null", &FileActions::readFile, {{"path", nullptr}}, "缺少path"},
      {"readFileBase64 blank", &FileActions::readFileBase64, {{"path", " \n\t"}}, "缺少path"},
      {"readFileBase64 empty", &FileActions::readFileBase64, {{"path", ""}}, "缺少path"},
      {"getInfo bool", &FileActions::getFileInfo, {{"path", true}}, "缺少path"},
      {"writeFile content number", &FileActions::writeFile, {{"path", "w.txt"}, {"content", 1}}, "缺少path/content"},
      {"writeFile no path", &FileActions::writeFile, {{"content", "x"}}, "缺少path/content"},
      {"mkdir blank", &FileActions::makeDirectory, {{"path", "   "}}, "缺少path"},
      {"mkdir ideographic blank", &FileActions::makeDirectory, {{"path", "\xE3\x80\x80"}}, "缺少path"},
      {"rename no to", &FileActions::renameFile, {{"from", "keep.txt"}}, "缺少from/to"},
      {"rename to array", &FileActions::renameFile, {{"from", "keep.txt"}, {"to", Json::array()}}, "缺少from/to"},
      {"delete missing", &FileActions::deleteFile, Json::object(), "缺少path"},
      {"base64 no path", &FileActions::writeFileBase64, {{"content", "QQ=="}}, "缺少 path/content"},
      {"base64 empty path", &FileActions::writeFileBase64, {{"path", ""}, {"content", "QQ=="}}, "缺少 path/content"},
      {"base64 no content", &FileActions::writeFileBase64, {{"path", "b.bin"}}, "缺少 path/content"},
      {"copyFile no to", &FileActions::copyFileNative, {{"from", "keep.txt"}}, "缺少 from/to"},
      {"copyFile empty to", &FileActions::copyFileNative, {{"from", "keep.txt"}, {"to", ""}}, "缺少 from/to"},
      {"copyFile empty from", &FileActions::copyFileNative, {{"from", ""}, {"to", "x"}}, "缺少 from/to"},
      {"copyDir empty to", &FileActions::copyDirNative, {{"from", "keep.txt"}, {"to", ""}}, "缺少 from/to"},
      {"copyDir from number", &FileActions::copyDirNative, {{"from", 3}, {"to", "d"}}, "缺少 from/to"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.handler, c.sent), c.error) << c.label;
  // Nothing was touched: the data folder (what an empty path would have been rewritten to) holds
  // exactly what it held.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dataDir)) names.insert(entry.path().filename());
  // An exact comparison of the names finds both a removed file and one that was created by
  // mistake.
  EXPECT_EQ(names, std::set<std::string>{"keep.txt"});
  EXPECT_EQ(testing::readFile(dataDir + "/keep.txt"), "keep");
}

// Three choosers are open at once, and each answer must go to the request that opened it, so the
// id has to travel with the callback.
TEST_F(FileActionsTest, PickDirRepliesChosenFolderOrCancel) {
  actions.pickDir("p1");
  actions.pickDir("p2");
  actions.pickDir("p3");
  ASSERT_EQ(chooser.pending.size(), 3u);
  EXPECT_TRUE(drainReplies().empty());  // nothing until the chooser closes
  chooser.pending[0]("/home/u/Projects/site");
  // No value means that the user closed the chooser without a choice, which the page receives as
  // an error.
  chooser.pending[1](std::nullopt);
  chooser.pending[2]("/");
  auto replies = drainReplies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], (Json{{"id", "p1"}, {"data", {{"path", "/home/u/Projects/site"}, {"name", "site"}}}}));
  EXPECT_EQ(replies[1], (Json{{"id", "p2"}, {"error", "取消"}}));
  // The root has no last path part to use as a name, so the path itself serves as one.
  EXPECT_EQ(replies[2]["data"], (Json{{"path", "/"}, {"name", "/"}}));
}

// The chooser's callback can outlive the object that opened it. Calling it afterwards must neither
// touch the destroyed object nor send a reply.
TEST(FileActionsPick, NoReplyAfterOwnerIsGone) {
  GlibEventLoop loop;
  testing::RecordingWebView view;
  ReplyChannels replies{loop, [&] { return &view; }, {}};
  FakeChooser chooser;
  auto actions = std::make_unique<FileActions>(
      replies, chooser, [](const std::string& p) { return p; }, [](FileActions::Task) { return false; });
  actions->pickDir("gone");
  // The fake still holds the callback, so what it captured now decides whether the call below is
  // harmless.
  actions.reset();
  ASSERT_EQ(chooser.pending.size(), 1u);
  chooser.pending[0]("/tmp");
  bool marker = false;
  // A reply posted by the callback would be ahead of this marker, so an empty view after the
  // marker means that none was posted.
  loop.post([&] { marker = true; });
  ASSERT_TRUE(testing::spinUntil([&] { return marker; }));
  EXPECT_EQ(view.scriptCount(), 0u);
}

TEST_F(FileActionsTest, ListDirReportsEveryEntryWithAttributes) {
  std::string dir = tmp / "list";
  makeFolder(dir + "/sub");
  testing::writeFile(dir + "/file.txt", "12345");
  testing::writeFile(dir + "/.DS_Store", "");
  // Both links have relative targets, which are resolved from the folder that holds the link. One
  // leads nowhere and still has to be listed.
  ASSERT_EQ(::symlink("nowhere", (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir + "/to-sub").c_str()), 0);

  Json listing = data(&FileActions::listDir, {{"path", dir}});
  EXPECT_EQ(listing["path"], dir);
  EXPECT_EQ(listing["count"], 5);
  std::map<std::string, Json> byName;
  // Collected by name, so the checks do not depend on the order in which the folder is read.
  for (const auto& entry : listing["files"]) byName[entry["name"]] = entry;
  ASSERT_EQ(byName.size(), 5u);
  EXPECT_EQ(byName["file.txt"]["size"], 5);
  EXPECT_EQ(byName["file.txt"]["path"], dir + "/file.txt");
  EXPECT_FALSE(byName["file.txt"]["isDirectory"].get<bool>());
  EXPECT_TRUE(byName["file.txt"]["modified"].is_number_float());
  // The time is in seconds since the Unix epoch, where a file written just now lies far above 1e9.
  EXPECT_GT(byName["file.txt"]["modified"].get<double>(), 1e9);
  EXPECT_TRUE(byName["sub"]["isDirectory"].get<bool>());
  EXPECT_TRUE(byName["to-sub"]["isDirectory"].get<bool>());  // follows the link
  // The size of a symbolic link is the length of its target text, and "sub" has 3 characters.
  EXPECT_EQ(byName["to-sub"]["size"], 3);                    // the link's own size
  EXPECT_FALSE(byName["dangling"]["isDirectory"].get<bool>());
  EXPECT_TRUE(byName.count(".DS_Store"));
}

TEST_F(FileActionsTest, ListDirEdgeCases) {
  makeFolder(tmp / "empty");
  // An empty folder still gives a files list, with nothing in it, so the page need not handle a
  // missing field.
  EXPECT_EQ(data(&FileActions::listDir, {{"path", tmp / "empty"}}),
            (Json{{"path", tmp / "empty"}, {"files", Json::array()}, {"count", 0}}));

  // The empty path is the data folder with a trailing slash; entries get one slash.
  Json listing = data(&FileActions::listDir, {{"path", ""}});
  EXPECT_EQ(listing["path"], dataDir + "/");
  ASSERT_EQ(listing["count"], 1);
  // The folder path already ends in a slash here, so adding another without looking would give
  // two.
  EXPECT_EQ(listing["files"][0]["path"], dataDir + "/keep.txt");

  // Not a folder, or absent: the system's text with no prefix.
  EXPECT_EQ(error(&FileActions::listDir, {{"path", "keep.txt"}}), fileops::describeError(ENOTDIR));
  EXPECT_EQ(error(&FileActions::listDir, {{"path", tmp / "absent"}}), fileops::describeError(ENOENT));
}

TEST_F(FileActionsTest, NonUtf8NamesAndContentsStayValidText) {
  std::string dir = tmp / "bytes";
  makeFolder(dir);
  // The byte FF cannot occur in UTF-8, but a Linux file name may contain it. The content is not
  // valid text either.
  testing::writeFile(dir + "/bad\xFFname", "x\xFE");
  Json listing = data(&FileActions::listDir, {{"path", dir}});
  ASSERT_EQ(listing["count"], 1);
  // The bad byte is replaced by U+FFFD, whose UTF-8 form is the three bytes EF BF BD. The shown
  // path therefore no longer names the file on disk.
  EXPECT_EQ(listing["files"][0]["name"], "bad\xEF\xBF\xBDname");
  EXPECT_EQ(listing["files"][0]["path"], dir + "/bad\xEF\xBF\xBDname");

  // Reading it as text fails because of the content. The Base64 read below succeeds on the same
  // file, since it does not care what the bytes mean.
  EXPECT_TRUE(startsWith(error(&FileActions::readFile, {{"path", dir + "/bad\xFFname"}}), "读取失败: "));
  // The reply script itself is valid UTF-8 even though the path was not.
  send(&FileActions::readFileBase64, {{"path", dir + "/bad\xFFname"}}, "b1");
  bool marker = false;
  loop.post([&] { marker = true; });
  ASSERT_TRUE(testing::spinUntil([&] { return marker; }));
  auto scripts = view.takeScripts();
  ASSERT_EQ(scripts.size(), 1u);
  // Uses the raw script, which is why this test calls send and drains the loop itself: the helpers
  // hand back the parsed reply only.
  EXPECT_TRUE(isValidUtf8(scripts[0]));
  auto reply = testing::parseNamespacedReply(scripts[0]);
  ASSERT_TRUE(reply);
  // The two bytes 78 FE make the bit groups 011110, 001111 and 111000, which are e, P and 4, and
  // one = fills the group of four.
  EXPECT_EQ((*reply)["data"]["content"], "eP4=");
  EXPECT_EQ((*reply)["data"]["path"], dir + "/bad\xEF\xBF\xBDname");
}

TEST_F(FileActionsTest, ReadFileCountsCharactersAndRejectsBadText) {
  makeFolder(dataDir + "/notes");
  // An e followed by a combining accent is 3 bytes and 2 code points but one character to the
  // reader, and the expected size is 1.
  testing::writeFile(dataDir + "/notes/a.txt", "e\xCC\x81");
  // A relative path reaches the handler under the data folder.
  EXPECT_EQ(data(&FileActions::readFile, {{"path", "notes/a.txt"}}),
            (Json{{"content", "e\xCC\x81"}, {"path", dataDir + "/notes/a.txt"}, {"size", 1}}));

  {
    // The changed home lasts until the end of this block, so the cases after it see the usual one.
    ScopedEnv home("HOME", tmp.path());
    testing::writeFile(tmp / "home.txt", "中文\r\n");
    // The two Chinese characters count as one each and the carriage return with its line feed as a
    // single one, which makes 3 from 8 bytes.
    EXPECT_EQ(data(&FileActions::readFile, {{"path", "~/home.txt"}})["size"], 3);
  }

  // C3 opens a two-byte sequence that the file does not finish, so the content is not valid UTF-8.
  testing::writeFile(tmp / "invalid.txt", "ab\xC3");
  const std::string unreadable[] = {tmp / "invalid.txt", tmp / "absent.txt", tmp.path()};
  for (const auto& path : unreadable) {
    std::string text = error(&FileActions::readFile, {{"path", path}});
    // The text must be longer than its prefix, so the page also receives a reason.
    EXPECT_TRUE(startsWith(text, "读取失败: ") && text.size() > std::string("读取失败: ").size()) << path << text;
  }
}

TEST_F(FileActionsTest, ReadFileBase64) {
  testing::writeFile(tmp / "empty.bin", "");
  EXPECT_EQ(data(&FileActions::readFileBase64, {{"path", tmp / "empty.bin"}}),
            (Json{{"success", true}, {"path", tmp / "empty.bin"}, {"bytes", 0}, {"content", ""}}));
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end.
  std::string bytes("\x00\xFF\x10png", 6);
  testing::writeFile(tmp / "img.png", bytes);
  Json read = data(&FileActions::readFileBase64, {{"path", tmp / "img.png"}});
  EXPECT_EQ(read["bytes"], 6);
  EXPECT_EQ(read["content"], base64Encode(bytes));
  EXPECT_TRUE(startsWith(error(&FileActions::readFileBase64, {{"path", tmp / "none.png"}}), "读取图片失败: "));
}

// Uses a real pool to show that the handlers return without reading and that special files are
// refused instead of waited for.
TEST_F(FileActionsTest, ReadsRunOnTheWorkersAndRefuseWhatIsNoFile) {
  BackgroundWorkers pool;
  // Declared after the pool and therefore destroyed before it, so the pool its runner refers to is
  // still there.
  FileActions pooled{replies, chooser, [this](const std::string& p) { return resolve(p); },
                     [&pool](FileActions::Task task) { return pool.post(std::move(task)); }};
  std::string fifo = tmp / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::writeFile(tmp / "plain.txt", "plain");
  // Nothing writes to the FIFO until the calls have returned and every reply has come. Should a
  // read ever wait on it, a writer that opens and closes it ends the wait.
  testing::HangGuard guard(30, [&] {
    // Opened without waiting, this fails at once when nobody reads. When a read is stuck, opening
    // and closing the writing end lets that read finish with an end of file.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  struct Case {
    const char* id;
    Handler handler;
    std::string path;
    std::string errorPrefix;  // "" for a read that succeeds
  };
  const Case cases[] = {
      {"fifo", &FileActions::readFile, fifo, "读取失败: "},
      {"fifo64", &FileActions::readFileBase64, fifo, "读取图片失败: "},
      {"null", &FileActions::readFile, "/dev/null", "读取失败: "},
      {"null64", &FileActions::readFileBase64, "/dev/null", "读取图片失败: "},
      {"plain", &FileActions::readFile, tmp / "plain.txt", ""},
      {"plain64", &FileActions::readFileBase64, tmp / "plain.txt", ""},
  };
  for (const auto& c : cases) (pooled.*c.handler)(c.id, Json{{"path", c.path}}, Json{{"path", c.path}});
  // Checked directly after the calls, so a handler that read in place and was freed by the guard
  // is told apart from a worker that was.
  EXPECT_FALSE(guard.fired()) << "a call waited on the FIFO";  // nothing read in place
  // The limit of 60 seconds is longer than the guard's 30, so a stuck read is first freed by the
  // guard and can still answer, and the test then names the cause.
  EXPECT_TRUE(testing::spinUntil([&] { return view.scriptCount() >= std::size(cases); }, 60));
  // Stops the guard before the final check, so it cannot fire between the check and the end of the
  // test.
  guard.release();
  EXPECT_FALSE(guard.fired()) << "a read waited on the FIFO";
  // Workers finish in no fixed order, so the replies are found by id.
  std::map<std::string, Json> byId;
  for (const auto& script : view.takeScripts()) {
    auto reply = testing::parseNamespacedReply(script);
    ASSERT_TRUE(reply) << script;
    byId[(*reply)["id"]] = *reply;
  }
  for (const auto& c : cases) {
    const Json& reply = byId[c.id];
    if (c.errorPrefix.empty()) {
      EXPECT_TRUE(reply.contains("data") && !reply.contains("error")) << c.id << reply.dump();
    } else {
      EXPECT_EQ(reply.value("error", ""), c.errorPrefix + fileops::describeError(ENOTSUP)) << c.id << reply.dump();
    }
  }
  EXPECT_EQ(byId["plain"]["data"], (Json{{"content", "plain"}, {"path", tmp / "plain.txt"}, {"size", 5}}));
  EXPECT_EQ(byId["plain64"]["data"]["content"], base64Encode("plain"));
}

TEST_F(FileActionsTest, ReadsAnswerTheirErrorWhenThePoolIsExhausted) {
  // This runner refuses each task, as a pool without a free thread would. The page must still get
  // an answer, or its request would wait for good; EAGAIN supplies the reason text.
  FileActions refused{replies, chooser, [this](const std::string& p) { return resolve(p); },
                      [](FileActions::Task) { return false; }};
  testing::writeFile(tmp / "plain.txt", "plain");
  const Json params{{"path", tmp / "plain.txt"}};
  refused.readFile("a", params, params);
  refused.readFileBase64("b", params, params);
  auto got = drainReplies();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Json{{"id", "a"}, {"error", "读取失败: " + fileops::describeError(EAGAIN)}}));
  EXPECT_EQ(got[1], (Json{{"id", "b"}, {"error", "读取图片失败: " + fileops::describeError(EAGAIN)}}));
}

// Holds both read tasks back, destroys the objects that issued them and then runs the tasks, as a
// slow worker might during shutdown.
TEST(FileActionsReads, NoReplyWhenTheReadEndsAfterItsOwnerIsGone) {
  GlibEventLoop loop;
  testing::RecordingWebView view;
  TempDir tmp;
  testing::writeFile(tmp / "plain.txt", "plain");
  auto replies = std::make_unique<ReplyChannels>(
      loop, [&] { return &view; }, Logger());
  FakeChooser chooser;
  std::vector<FileActions::Task> held;
  auto actions = std::make_unique<FileActions>(
      *replies, chooser, [](const std::string& p) { return p; },
      [&held](FileActions::Task task) {
        held.push_back(std::move(task));
        return true;
      });
  const Json params{{"path", tmp / "plain.txt"}};
  actions->readFile("r", params, params);
  actions->readFileBase64("b", params, params);
  // Two held tasks show that both handlers passed their work to the runner before returning.
  ASSERT_EQ(held.size(), 2u);
  // actions goes first because it was built on the channels that are destroyed next.
  actions.reset();
  replies.reset();
  // The tasks run and are destroyed on another thread, as they would be in a pool, so releasing
  // what they captured is tested there too.
  std::thread late([&held] {
    for (auto& task : held) task();
    held.clear();
  });
  // After the join, whatever the tasks may have posted is already in the queue, ahead of the
  // marker below.
  late.join();
  bool marker = false;
  loop.post([&] { marker = true; });
  ASSERT_TRUE(testing::spinUntil([&] { return marker; }));
  EXPECT_EQ(view.scriptCount(), 0u);
}

TEST_F(FileActionsTest, GetInfoDescribesTheItemItself) {
  Json folder = data(&FileActions::getFileInfo, {{"path", tmp.path()}});
  EXPECT_TRUE(folder["isDirectory"].get<bool>());
  EXPECT_TRUE(folder["created"].is_number());
  EXPECT_TRUE(folder["modified"].is_number_float());

  testing::writeFile(tmp / "f.txt", "hello");
  Json file = data(&FileActions::getFileInfo, {{"path", tmp / "f.txt"}});
  EXPECT_FALSE(file["isDirectory"].get<bool>());
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["path"], tmp / "f.txt");

  // A link to a folder: a folder, but size and dates are the link's.
  makeFolder(tmp / "target");
  // The two entries are the access and the modification time. The target gets an older time than
  // the link, so mixing them up is visible.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "target").c_str(), old, 0), 0);
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  struct timespec linkTime[2] = {{1500000000, 500000000}, {1500000000, 500000000}};
  // Without this flag the call would follow the link and change the folder's time instead.
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "link").c_str(), linkTime, AT_SYMLINK_NOFOLLOW), 0);
  Json link = data(&FileActions::getFileInfo, {{"path", tmp / "link"}});
  EXPECT_TRUE(link["isDirectory"].get<bool>());
  // The link's size is the length of the path it contains, which is compared with the text given
  // to symlink.
  EXPECT_EQ(link["size"], (tmp / "target").size());
  // 1500000000 seconds and 500000000 nanoseconds give 1500000000.5, a value that a double holds
  // exactly. It also shows that the fraction is not cut off.
  EXPECT_DOUBLE_EQ(link["modified"].get<double>(), 1500000000.5);

  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);
  // The link itself exists, but it leads to nothing, so the answer is the same as for an absent
  // path.
  EXPECT_EQ(error(&FileActions::getFileInfo, {{"path", tmp / "dangling"}}), "文件不存在");
  EXPECT_EQ(error(&FileActions::getFileInfo, {{"path", tmp / "absent"}}), "文件不存在");
}

TEST_F(FileActionsTest, WriteFileCreatesFoldersAndCountsCharacters) {
  // The content is 4 bytes, but the e with its accent is one character and the exclamation mark
  // another, so the size is 2. The two missing folders are created on the way.
  Json written = data(&FileActions::writeFile, {{"path", "deep/er/a.txt"}, {"content", "e\xCC\x81!"}});
  EXPECT_EQ(written, (Json{{"success", true}, {"path", dataDir + "/deep/er/a.txt"}, {"size", 2}}));
  EXPECT_EQ(testing::readFile(dataDir + "/deep/er/a.txt"), "e\xCC\x81!");

  // Empty content is a valid request for an empty file and must not be mistaken for a missing
  // parameter.
  EXPECT_EQ(data(&FileActions::writeFile, {{"path", "empty.txt"}, {"content", ""}})["size"], 0);
  EXPECT_TRUE(exists(dataDir + "/empty.txt"));
  EXPECT_EQ(testing::readFile(dataDir + "/empty.txt"), "");

  // Replacing keeps the file's permissions; no temporary file is left behind.
  ASSERT_EQ(::chmod((dataDir + "/keep.txt").c_str(), 0640), 0);
  data(&FileActions::writeFile, {{"path", "keep.txt"}, {"content", "new"}});
  EXPECT_EQ(testing::readFile(dataDir + "/keep.txt"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dataDir + "/keep.txt").c_str(), &st), 0);
  // The wider mask also covers the set-id and sticky bits, so a change in those would be noticed
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& entry : fs::directory_iterator(dataDir)) {
    // A leftover from the write would carry this prefix and would show up in the page's listing of
    // the folder.
    EXPECT_FALSE(startsWith(entry.path().filename(), ".zqtmp")) << entry.path();
  }
}

TEST_F(FileActionsTest, WriteFileFailures) {
  // A file where a folder should be, and a folder where the file should be.
  makeFolder(dataDir + "/folder");
  // The first path needs a folder where keep.txt is a file, and the second would replace a folder
  // by a file. Both must leave what is there unchanged.
  const std::string paths[] = {"keep.txt/inner.txt", "folder"};
  for (const auto& path : paths) {
    EXPECT_TRUE(startsWith(error(&FileActions::writeFile, {{"path", path}, {"content", "x"}}), "写入失败: ")) << path;
  }
  EXPECT_EQ(testing::readFile(dataDir + "/keep.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(dataDir + "/folder"));
}

TEST_F(FileActionsTest, MakeDirectory) {
  EXPECT_EQ(data(&FileActions::makeDirectory, {{"path", "a/b/c"}}),
            (Json{{"success", true}, {"path", dataDir + "/a/b/c"}, {"isDirectory", true}}));
  EXPECT_TRUE(fs::is_directory(dataDir + "/a/b/c"));
  // An existing folder counts as success, so a page can ask for a folder without checking first.
  EXPECT_EQ(data(&FileActions::makeDirectory, {{"path", "a/b"}})["isDirectory"], true);  // existing
  // A path that is not blank keeps its blanks.
  EXPECT_EQ(data(&FileActions::makeDirectory, {{"path", " sp "}})["path"], dataDir + "/ sp ");
  EXPECT_TRUE(fs::is_directory(dataDir + "/ sp "));

  // An existing file of that name is an error, unlike an existing folder, and it keeps its
  // content.
  EXPECT_TRUE(startsWith(error(&FileActions::makeDirectory, {{"path", "keep.txt"}}), "创建目录失败: "));
  EXPECT_TRUE(startsWith(error(&FileActions::makeDirectory, {{"path", "keep.txt/x"}}), "创建目录失败: "));
  EXPECT_EQ(testing::readFile(dataDir + "/keep.txt"), "keep");
}

TEST_F(FileActionsTest, RenameMovesButNeverReplaces) {
  testing::writeFile(dataDir + "/a.txt", "A");
  EXPECT_EQ(data(&FileActions::renameFile, {{"from", "a.txt"}, {"to", "b.txt"}}),
            (Json{{"success", true}, {"from", dataDir + "/a.txt"}, {"to", dataDir + "/b.txt"}}));
  EXPECT_FALSE(exists(dataDir + "/a.txt"));
  EXPECT_EQ(testing::readFile(dataDir + "/b.txt"), "A");

  makeFolder(dataDir + "/dir/inner");
  testing::writeFile(dataDir + "/dir/inner/f", "F");
  makeFolder(dataDir + "/empty");
  struct Case {
    const char* label;
    std::string from, to;
  };
  // The plain rename call would replace a file, and also an empty folder when a folder is moved
  // onto it, so the first two cases need a check beyond that call. A missing target folder is an
  // error here, whereas writing a file creates it.
  const Case refused[] = {
      {"onto a file", "b.txt", "keep.txt"},
      {"onto an empty folder", "dir", "empty"},
      {"missing source", "absent", "new"},
      {"missing target folder", "b.txt", "no/such/folder/b.txt"},
      {"folder into itself", "dir", "dir/inner/dir"},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(error(&FileActions::renameFile, {{"from", c.from}, {"to", c.to}}).empty()) << c.label;
  // The sources are checked as well as the targets: a refused move must leave both ends as they
  // were and create no part of the target path.
  EXPECT_EQ(testing::readFile(dataDir + "/b.txt"), "A");
  EXPECT_EQ(testing::readFile(dataDir + "/keep.txt"), "keep");
  EXPECT_EQ(testing::readFile(dataDir + "/dir/inner/f"), "F");
  EXPECT_TRUE(fs::is_empty(dataDir + "/empty"));
  EXPECT_FALSE(exists(dataDir + "/no"));

  // Folders move whole.
  data(&FileActions::renameFile, {{"from", "dir"}, {"to", "moved"}});
  EXPECT_EQ(testing::readFile(dataDir + "/moved/inner/f"), "F");
}

TEST_F(FileActionsTest, RenameAcrossFileSystemsCopiesThenRemoves) {
  struct stat here {
  }, shm{};
  // Different device numbers mean different file systems, where a plain rename fails and the
  // copying route has to be taken. Without such a second place the test has nothing to show and is
  // skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system to move to";
  }
  TempDir otherDir("/dev/shm");
  const std::string& other = otherDir.path();
  makeFolder(dataDir + "/tree/sub");
  testing::writeFile(dataDir + "/tree/sub/f", "F");
  ASSERT_EQ(::symlink("sub/f", (dataDir + "/tree/link").c_str()), 0);
  testing::writeFile(other + "/taken", "T");

  // The rule against replacing also holds on this route, where a copy could otherwise write over
  // the target. The source must still be there after the refusal.
  EXPECT_FALSE(error(&FileActions::renameFile, {{"from", "keep.txt"}, {"to", other + "/taken"}}).empty());
  EXPECT_EQ(testing::readFile(other + "/taken"), "T");
  EXPECT_EQ(testing::readFile(dataDir + "/keep.txt"), "keep");

  data(&FileActions::renameFile, {{"from", "tree"}, {"to", other + "/tree"}});
  EXPECT_FALSE(exists(dataDir + "/tree"));
  EXPECT_EQ(testing::readFile(other + "/tree/sub/f"), "F");
  // The link arrives as a link. Following it while copying would turn it into a second file.
  EXPECT_TRUE(fs::is_symlink(other + "/tree/link"));
}

TEST_F(FileActionsTest, DeleteRemovesItemsButNotWhatLinksPointAt) {
  makeFolder(dataDir + "/dir/a/b");
  testing::writeFile(dataDir + "/dir/a/b/f", "x");
  EXPECT_EQ(data(&FileActions::deleteFile, {{"path", "dir"}}), (Json{{"success", true}, {"path", dataDir + "/dir"}}));
  EXPECT_FALSE(exists(dataDir + "/dir"));

  EXPECT_EQ(error(&FileActions::deleteFile, {{"path", "absent"}}), fileops::describeError(ENOENT));

  makeFolder(tmp / "precious");
  testing::writeFile(tmp / "precious/f", "P");
  // The folder precious is reached in three ways: by a link, by a link written with a trailing
  // slash, and by a link inside a folder that is deleted whole.
  ASSERT_EQ(::symlink((tmp / "precious").c_str(), (dataDir + "/link1").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "precious").c_str(), (dataDir + "/link2").c_str()), 0);
  makeFolder(dataDir + "/inside");
  ASSERT_EQ(::symlink((tmp / "precious").c_str(), (dataDir + "/inside/link").c_str()), 0);
  data(&FileActions::deleteFile, {{"path", "link1"}});
  // A trailing slash normally makes the system follow the link, so the path needs care to remove
  // the link and not the contents of its target.
  data(&FileActions::deleteFile, {{"path", "link2/"}});
  data(&FileActions::deleteFile, {{"path", "inside"}});
  EXPECT_FALSE(exists(dataDir + "/link1"));
  EXPECT_FALSE(exists(dataDir + "/link2"));
  EXPECT_FALSE(exists(dataDir + "/inside"));
  EXPECT_EQ(testing::readFile(tmp / "precious/f"), "P");
}

TEST_F(FileActionsTest, WriteFileBase64) {
  std::string payload(200, '\0');
  // The product wraps at 256, and since 7 shares no factor with 256 the 200 bytes are all
  // different and cover many values that are not text.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string encoded = base64Encode(payload);
  std::string wrapped;
  // 200 bytes encode to 268 characters, which gives three lines of 76 and one of 40. The line
  // breaks must be ignored when decoding.
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  EXPECT_EQ(data(&FileActions::writeFileBase64, {{"path", "img/new/p.bin"}, {"content", wrapped}}),
            (Json{{"success", true}, {"path", dataDir + "/img/new/p.bin"}, {"bytes", 200}}));
  EXPECT_EQ(testing::readFile(dataDir + "/img/new/p.bin"), payload);

  // The first four characters are a full group, but a fifth on its own carries just 6 bits and
  // cannot form a byte. Decoding comes before writing, so no file appears.
  EXPECT_EQ(error(&FileActions::writeFileBase64, {{"path", "bad.bin"}, {"content", "QUJDQ"}}), "base64 解码失败");
  EXPECT_FALSE(exists(dataDir + "/bad.bin"));

  // Empty content decodes to no bytes and replaces the existing file by an empty one.
  EXPECT_EQ(data(&FileActions::writeFileBase64, {{"path", "keep.txt"}, {"content", ""}})["bytes"], 0);
  EXPECT_EQ(testing::readFile(dataDir + "/keep.txt"), "");

  makeFolder(dataDir + "/folder");
  std::string text = error(&FileActions::writeFileBase64, {{"path", "folder"}, {"content", "QQ=="}});
  // This handler reports the system's text without a prefix, unlike the plain text write.
  EXPECT_EQ(text, fileops::describeError(EISDIR));
}

TEST_F(FileActionsTest, CopyFileReplacesDestination) {
  testing::writeFile(dataDir + "/src.txt", "S");
  EXPECT_EQ(data(&FileActions::copyFileNative, {{"from", "src.txt"}, {"to", "keep.txt"}}),
            (Json{{"success", true}, {"path", dataDir + "/keep.txt"}}));
  EXPECT_EQ(testing::readFile(dataDir + "/keep.txt"), "S");

  // The destination is a folder with something in it, and the copied file takes its place
  // completely.
  makeFolder(dataDir + "/folder/old");
  data(&FileActions::copyFileNative, {{"from", "src.txt"}, {"to", "folder"}});
  EXPECT_EQ(testing::readFile(dataDir + "/folder"), "S");

  // Folders copy whole, into folders that do not exist yet; links stay links.
  makeFolder(dataDir + "/tree/sub");
  testing::writeFile(dataDir + "/tree/sub/f", "F");
  ASSERT_EQ(::chmod((dataDir + "/tree/sub/f").c_str(), 0751), 0);
  ASSERT_EQ(::symlink("sub/f", (dataDir + "/tree/link").c_str()), 0);
  data(&FileActions::copyFileNative, {{"from", "tree"}, {"to", "copies/tree2"}});
  EXPECT_EQ(testing::readFile(dataDir + "/copies/tree2/sub/f"), "F");
  // The link keeps its relative text, so inside the copy it points at the copied file and not back
  // at the source.
  EXPECT_EQ(fs::read_symlink(dataDir + "/copies/tree2/link"), "sub/f");
  struct stat st {};
  ASSERT_EQ(::stat((dataDir + "/copies/tree2/sub/f").c_str(), &st), 0);
  // An unusual mode is used so that a copy created with default permissions would not pass by
  // chance.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(testing::readFile(dataDir + "/tree/sub/f"), "F");
}

// The copy replaces whatever is at the destination, so an overlap with the source would remove the
// source first. Each overlap has to be found before anything is changed.
TEST_F(FileActionsTest, CopyFileNeverDestroysItsSource) {
  makeFolder(dataDir + "/proj/sub");
  testing::writeFile(dataDir + "/proj/sub/f.txt", "F");
  testing::writeFile(dataDir + "/other.txt", "O");
  ASSERT_EQ(::symlink((dataDir + "/proj").c_str(), (dataDir + "/proj-link").c_str()), 0);
  ASSERT_EQ(::symlink((dataDir + "/other.txt").c_str(), (dataDir + "/other-link").c_str()), 0);
  struct Case {
    const char* label;
    std::string from, to;
  };
  // The cases spell the overlap in different ways, by dots, linked folders, parents and a trailing
  // slash, so comparing the texts would miss most of them. Copying other-link onto other.txt would
  // leave that name as a link to itself and lose the content.
  const Case cases[] = {
      {"same file", "proj/sub/f.txt", "proj/sub/f.txt"},
      {"same file spelled differently", "proj/sub/f.txt", "proj/./sub/../sub/f.txt"},
      {"same file through a linked folder", "proj/sub/f.txt", "proj-link/sub/f.txt"},
      {"parent folder", "proj/sub/f.txt", "proj/sub"},
      {"grandparent folder", "proj/sub/f.txt", "proj"},
      {"data folder itself", "proj/sub/f.txt", dataDir},
      {"folder onto itself", "proj", "proj/"},
      {"inside the source folder", "proj", "proj/sub/copy"},
      {"inside the source through a link", "proj-link", "proj/copy"},
      {"the file a source link points at", "other-link", "other.txt"},
      {"a source link onto itself", "other-link", "other-link"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(&FileActions::copyFileNative, {{"from", c.from}, {"to", c.to}}), "源与目标路径重叠") << c.label;
  }
  EXPECT_EQ(testing::readFile(dataDir + "/proj/sub/f.txt"), "F");
  EXPECT_EQ(testing::readFile(dataDir + "/other.txt"), "O");
  EXPECT_TRUE(fs::is_symlink(dataDir + "/other-link"));
  // Neither refused copy into the source folder may have started, so no partial folder is left.
  EXPECT_FALSE(exists(dataDir + "/proj/sub/copy"));
  EXPECT_FALSE(exists(dataDir + "/proj/copy"));

  // A missing source fails before the destination is removed.
  EXPECT_EQ(error(&FileActions::copyFileNative, {{"from", "absent"}, {"to", "keep.txt"}}),
            fileops::describeError(ENOENT));
  EXPECT_EQ(testing::readFile(dataDir + "/keep.txt"), "keep");

  // A link to the source is only a link: replacing it is fine.
  testing::writeFile(dataDir + "/s.txt", "S");
  ASSERT_EQ(::symlink((dataDir + "/s.txt").c_str(), (dataDir + "/s-link").c_str()), 0);
  data(&FileActions::copyFileNative, {{"from", "s.txt"}, {"to", "s-link"}});
  // The link is replaced by a real file and not written through, so s.txt is not touched although
  // the link led to it.
  EXPECT_FALSE(fs::is_symlink(dataDir + "/s-link"));
  EXPECT_EQ(testing::readFile(dataDir + "/s-link"), "S");
  EXPECT_EQ(testing::readFile(dataDir + "/s.txt"), "S");
}

// Adds a sample project to the file fixture for the recursive copy, which counts files, bytes and
// skipped entries and is told by name what to leave out.
class CopyDirTest : public FileActionsTest {
 protected:
  // A project with excluded folders at the top and deeper, and a file named like an exclusion.
  void makeProject() {
    for (const char* folder :
         {"proj/src/lib", "proj/node_modules/pkg", "proj/.git/objects", "proj/src/node_modules/x"}) {
      makeFolder(dataDir + "/" + folder);
    }
    // The sizes matter, as tests add them up: README has 10 bytes, .env 3, main.c 9 and util.c 1.
    // With the four files that default exclusions hide there are 8 files.
    testing::writeFile(dataDir + "/proj/README", "0123456789");
    testing::writeFile(dataDir + "/proj/.env", "A=1");
    testing::writeFile(dataDir + "/proj/src/main.c", "int main;");
    testing::writeFile(dataDir + "/proj/src/lib/util.c", "u");
    // A plain file whose name is on the default list, which shows that exclusion goes by name and
    // not by type.
    testing::writeFile(dataDir + "/proj/src/backups", "b");
    testing::writeFile(dataDir + "/proj/node_modules/pkg/index.js", "js");
    testing::writeFile(dataDir + "/proj/.git/HEAD", "ref");
    testing::writeFile(dataDir + "/proj/src/node_modules/x/y", "y");
  }
};

TEST_F(CopyDirTest, DefaultExclusionsAtAnyDepth) {
  makeProject();
  // Copied are README, .env, main.c and util.c, together 23 bytes. Skipped are node_modules and
  // .git at the top and backups and node_modules under src. A skipped folder counts once, whatever
  // it holds, and the file backups is counted in skippedDirs too.
  EXPECT_EQ(
      data(&FileActions::copyDirNative, {{"from", "proj"}, {"to", "out"}}),
      (Json{
          {"success", true}, {"path", dataDir + "/out"}, {"files", 4}, {"bytes", 10 + 3 + 9 + 1}, {"skippedDirs", 4}}));
  EXPECT_EQ(testing::readFile(dataDir + "/out/src/lib/util.c"), "u");
  EXPECT_EQ(testing::readFile(dataDir + "/out/.env"), "A=1");
  for (const char* left : {"out/node_modules", "out/.git", "out/src/backups", "out/src/node_modules"}) {
    EXPECT_FALSE(exists(dataDir + "/" + left)) << left;
  }
}

TEST_F(CopyDirTest, ExcludeListReplacesTheDefaults) {
  makeProject();
  // An empty list is a list: it replaces the defaults by nothing, so the 8 files are all copied.
  Json all = data(&FileActions::copyDirNative, {{"from", "proj"}, {"to", "all"}, {"exclude", Json::array()}});
  EXPECT_EQ(all["files"], 8);
  EXPECT_EQ(all["skippedDirs"], 0);
  EXPECT_EQ(testing::readFile(dataDir + "/all/.git/HEAD"), "ref");

  // lib lies one level down and README is a file, so two entries are skipped. Each of them hides
  // one file, which leaves 6 of 8, and node_modules is no longer excluded.
  Json some = data(&FileActions::copyDirNative, {{"from", "proj"}, {"to", "some"}, {"exclude", {"lib", "README"}}});
  EXPECT_EQ(some["skippedDirs"], 2);
  EXPECT_EQ(some["files"], 6);
  EXPECT_TRUE(exists(dataDir + "/some/node_modules/pkg/index.js"));

  // Not an array of strings: the defaults apply.
  Json mixed = data(&FileActions::copyDirNative, {{"from", "proj"}, {"to", "mixed"}, {"exclude", {"lib", 1}}});
  EXPECT_EQ(mixed["skippedDirs"], 4);
}

TEST_F(CopyDirTest, MergesIntoExistingDestination) {
  makeProject();
  makeFolder(dataDir + "/out/src/main.c");  // a folder where the source has a file
  testing::writeFile(dataDir + "/out/README", "old");
  testing::writeFile(dataDir + "/out/mine", "mine");
  Json copied = data(&FileActions::copyDirNative, {{"from", "proj"}, {"to", "out"}});
  // Replaced files count like new ones, so the number is the same as for a copy into an empty
  // folder.
  EXPECT_EQ(copied["files"], 4);
  EXPECT_EQ(testing::readFile(dataDir + "/out/README"), "0123456789");
  EXPECT_EQ(testing::readFile(dataDir + "/out/src/main.c"), "int main;");
  // A file the source does not have survives, so the copy merges and does not mirror.
  EXPECT_EQ(testing::readFile(dataDir + "/out/mine"), "mine");
}

TEST_F(CopyDirTest, LinksAndOddSources) {
  makeFolder(dataDir + "/src/real");
  testing::writeFile(dataDir + "/src/real/f", "F");
  testing::writeFile(dataDir + "/src/file", "abc");
  ASSERT_EQ(::symlink("real", (dataDir + "/src/folder-link").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dataDir + "/src/file-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dataDir + "/src/dangling").c_str()), 0);
  Json copied = data(&FileActions::copyDirNative, {{"from", "src"}, {"to", "dst"}});
  EXPECT_EQ(copied["files"], 3);          // f, file, file-link
  // f has 1 byte and file has 3. The link adds 4, the length of its target text "file", and not
  // the size of what it points at.
  EXPECT_EQ(copied["bytes"], 1 + 3 + 4);  // the link counts its own size
  // A link to a folder becomes a real but empty folder: it is not walked, so a link leading
  // upwards cannot cause an endless copy. The dangling link is left out and is not counted.
  EXPECT_TRUE(fs::is_directory(dataDir + "/dst/folder-link"));
  EXPECT_FALSE(fs::is_symlink(dataDir + "/dst/folder-link"));
  EXPECT_TRUE(fs::is_empty(dataDir + "/dst/folder-link"));
  EXPECT_TRUE(fs::is_symlink(dataDir + "/dst/file-link"));
  EXPECT_FALSE(exists(dataDir + "/dst/dangling"));

  // A file as the source: an empty walk, after creating the destination.
  EXPECT_EQ(data(&FileActions::copyDirNative, {{"from", "keep.txt"}, {"to", "fromfile"}}),
            (Json{{"success", true}, {"path", dataDir + "/fromfile"}, {"files", 0}, {"bytes", 0}, {"skippedDirs", 0}}));
  EXPECT_TRUE(fs::is_directory(dataDir + "/fromfile"));

  EXPECT_EQ(error(&FileActions::copyDirNative, {{"from", "absent"}, {"to", "x"}}), "无法读取源目录");
  // The destination is created before the source is read, so it stays behind even though the copy
  // fails.
  EXPECT_TRUE(fs::is_directory(dataDir + "/x"));
}

TEST_F(CopyDirTest, NeverCopiesIntoItselfOrOverTheSource) {
  makeFolder(dataDir + "/p/a");
  testing::writeFile(dataDir + "/p/a/f", "F");
  testing::writeFile(dataDir + "/p/g", "G");

  // Destination inside the source: it is not walked, so the copy ends and holds no copy of itself.
  Json inside = data(&FileActions::copyDirNative, {{"from", "p"}, {"to", "p/snapshot"}});
  // The two files are a/f and g. Walking the new snapshot folder as well would raise the count and
  // could go on without end.
  EXPECT_EQ(inside["files"], 2);
  EXPECT_EQ(testing::readFile(dataDir + "/p/snapshot/a/f"), "F");
  EXPECT_FALSE(exists(dataDir + "/p/snapshot/snapshot"));

  // The source itself, also through a link.
  ASSERT_EQ(::symlink((dataDir + "/p").c_str(), (dataDir + "/p-link").c_str()), 0);
  EXPECT_EQ(error(&FileActions::copyDirNative, {{"from", "p"}, {"to", "p"}}), "源与目标路径重叠");
  EXPECT_EQ(error(&FileActions::copyDirNative, {{"from", "p"}, {"to", "p-link"}}), "源与目标路径重叠");
  EXPECT_EQ(testing::readFile(dataDir + "/p/a/f"), "F");
  EXPECT_EQ(testing::readFile(dataDir + "/p/g"), "G");

  // Destination above the source: a source entry named like the source would land on the source's
  // own entries; those are left alone.
  makeFolder(dataDir + "/top/s/s");
  testing::writeFile(dataDir + "/top/s/s/x", "inner");
  makeFolder(dataDir + "/top/s/x");
  testing::writeFile(dataDir + "/top/s/x/keep", "K");
  testing::writeFile(dataDir + "/top/s/plain", "P");
  // The source entry s would land on top/s, which is the source itself. Its file x would then
  // replace the folder top/s/x and lose keep. That entry is left out, while plain and x have free
  // places in top and are copied.
  Json up = data(&FileActions::copyDirNative, {{"from", "top/s"}, {"to", "top"}});
  EXPECT_EQ(testing::readFile(dataDir + "/top/s/x/keep"), "K");
  EXPECT_EQ(testing::readFile(dataDir + "/top/s/s/x"), "inner");
  EXPECT_EQ(testing::readFile(dataDir + "/top/plain"), "P");
  EXPECT_EQ(testing::readFile(dataDir + "/top/x/keep"), "K");
}

// Each case prepares a destination with a link in an awkward place, runs the copy and then checks
// the far end of the link as well as the result. The common rule is that links below the
// destination are replaced, not followed.
TEST_F(CopyDirTest, NeverWritesOrRemovesThroughLinksInTheDestination) {
  auto link = [](const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  auto entries = [](const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  };
  struct Case {
    const char* label;
    // Builds the case under its own folder `c` and returns {from, to} relative to the data folder.
    std::function<std::pair<std::string, std::string>(const std::string& c)> arrange;
    std::function<void(const std::string& c, const Json& reply)> check;
  };
  const Case cases[] = {
      {"first level links back into the source",
       [&](const std::string& c) {
         makeFolder(c + "/src/sub");
         testing::writeFile(c + "/src/sub/f.txt", "F");
         makeFolder(c + "/dst");
         // If this link were followed, the copy would write f.txt onto the very file it is
         // reading.
         link(c + "/src/sub", c + "/dst/sub");
         return std::pair{c + "/src", c + "/dst"};
       },
       [&](const std::string& c, const Json& reply) {
         EXPECT_EQ(testing::readFile(c + "/src/sub/f.txt"), "F");
         // The link has made way for a real folder that holds its own copy.
         EXPECT_FALSE(fs::is_symlink(c + "/dst/sub"));
         EXPECT_EQ(testing::readFile(c + "/dst/sub/f.txt"), "F");
         EXPECT_EQ(reply["files"], 1);
       }},
      {"second level links back into the source",
       [&](const std::string& c) {
         makeFolder(c + "/src/a/b");
         testing::writeFile(c + "/src/a/b/f.txt", "F");
         testing::writeFile(c + "/src/a/g.txt", "G");
         makeFolder(c + "/dst/a");
         // A relative target counts from the folder holding the link, here dst/a, so it leads to
         // src/a/b. It lies a level deeper than in the case before, so checking just the top
         // entries would miss it.
         link("../../src/a/b", c + "/dst/a/b");
         return std::pair{c + "/src", c + "/dst"};
       },
       [&](const std::string& c, const Json& reply) {
         EXPECT_EQ(testing::readFile(c + "/src/a/b/f.txt"), "F");
         // The exact list of names shows that nothing was added to the source through the link,
         // such as a temporary file.
         EXPECT_EQ(entries(c + "/src/a/b"), std::set<std::string>{"f.txt"});
         EXPECT_FALSE(fs::is_symlink(c + "/dst/a/b"));
         EXPECT_EQ(testing::readFile(c + "/dst/a/b/f.txt"), "F");
         EXPECT_EQ(reply["files"], 2);
       }},
      {"link to a folder outside both",
       [&](const std::string& c) {
         makeFolder(c + "/src/sub");
         testing::writeFile(c + "/src/sub/f.txt", "F");
         // new.txt has no counterpart in the linked folder, so it would appear there if the copy
         // went through the link, while f.txt would be overwritten.
         testing::writeFile(c + "/src/sub/new.txt", "N");
         makeFolder(c + "/other");
         testing::writeFile(c + "/other/f.txt", "O");
         makeFolder(c + "/dst");
         link(c + "/other", c + "/dst/sub");
         return std::pair{c + "/src", c + "/dst"};
       },
       [&](const std::string& c, const Json& reply) {
         EXPECT_EQ(entries(c + "/other"), std::set<std::string>{"f.txt"});
         EXPECT_EQ(testing::readFile(c + "/other/f.txt"), "O");
         EXPECT_EQ(testing::readFile(c + "/dst/sub/new.txt"), "N");
         EXPECT_EQ(reply["files"], 2);
       }},
      {"link to a file in the destination",
       [&](const std::string& c) {
         makeFolder(c + "/src");
         testing::writeFile(c + "/src/f.txt", "F");
         makeFolder(c + "/dst");
         testing::writeFile(c + "/target.txt", "T");
         // For a file, opening the destination for writing would follow the link and change
         // target.txt, so the link has to be removed or replaced.
         link(c + "/target.txt", c + "/dst/f.txt");
         return std::pair{c + "/src", c + "/dst"};
       },
       [&](const std::string& c, const Json& reply) {
         EXPECT_EQ(testing::readFile(c + "/target.txt"), "T");
         EXPECT_FALSE(fs::is_symlink(c + "/dst/f.txt"));
         EXPECT_EQ(testing::readFile(c + "/dst/f.txt"), "F");
       }},
      {"destination inside the source through a link",
       [&](const std::string& c) {
         makeFolder(c + "/src/a");
         testing::writeFile(c + "/src/a/f", "F");
         link(c + "/src", c + "/src-link");
         // The text of the destination does not begin with the source's path, although it resolves
         // to src/copy. The overlap is visible only after links are resolved.
         return std::pair{c + "/src", c + "/src-link/copy"};
       },
       [&](const std::string& c, const Json& reply) {
         EXPECT_EQ(reply["files"], 1);
         EXPECT_EQ(testing::readFile(c + "/src/copy/a/f"), "F");
         EXPECT_FALSE(exists(c + "/src/copy/copy"));
         EXPECT_EQ(testing::readFile(c + "/src/a/f"), "F");
       }},
      {"destination two levels above the source, named through a link",
       [&](const std::string& c) {
         makeFolder(c + "/top/a/b/x");
         testing::writeFile(c + "/top/a/b/x/keep", "K");
         // This entry would land on top/a, a folder that contains the source. Replacing that
         // folder by a file would delete the source in the middle of the copy.
         testing::writeFile(c + "/top/a/b/a", "a file where the source's grandparent is");
         link(c + "/top", c + "/top-link");
         return std::pair{c + "/top/a/b", c + "/top-link"};
       },
       [&](const std::string& c, const Json&) {
         EXPECT_EQ(testing::readFile(c + "/top/a/b/x/keep"), "K");
         EXPECT_EQ(testing::readFile(c + "/top/x/keep"), "K");
         EXPECT_TRUE(fs::is_directory(c + "/top/a/b"));
       }},
      {"the destination's own name is followed",
       [&](const std::string& c) {
         makeFolder(c + "/src");
         testing::writeFile(c + "/src/f.txt", "F");
         makeFolder(c + "/real");
         link(c + "/real", c + "/dst-link");
         return std::pair{c + "/src", c + "/dst-link"};
       },
       [&](const std::string& c, const Json&) {
         // The destination the caller names is the exception to the rule on links: the user chose
         // it, so it stays a link and the files go to the folder behind it.
         EXPECT_TRUE(fs::is_symlink(c + "/dst-link"));
         EXPECT_EQ(testing::readFile(c + "/real/f.txt"), "F");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A numbered folder for each case keeps the links of one from affecting the next. Its path is
    // absolute, so resolve passes from and to on unchanged.
    std::string root = dataDir + "/case" + std::to_string(++n);
    makeFolder(root);
    auto [from, to] = c.arrange(root);
    // Uses call instead of data, so that the assertion below can stop before the checks read
    // fields an error reply does not have.
    Json reply = call(&FileActions::copyDirNative, {{"from", from}, {"to", to}});
    ASSERT_TRUE(reply.contains("data")) << reply.dump();
    EXPECT_TRUE(reply["data"]["success"].get<bool>());
    c.check(root, reply["data"]);
  }
}

}  // namespace
}  // namespace zq
