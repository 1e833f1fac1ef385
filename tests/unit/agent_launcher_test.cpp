// The agent-service launcher: port search and probe, the log scan, parameters, the command and
// environment, and real launches of the fake agent (tests/fixtures/agent) on loopback.
#include "agent/loopback_ports.h"
#include "agent/zav_agent_log.h"
#include "agent/zav_launch_command.h"
#include "agent/zav_runtime_log.h"
#include "agent/zav_service_launcher.h"
#include "agent/zav_start_params.h"
#include "support/app_log.h"
#include "support/page_replies.h"
#include "support/spawn.h"
#include "test_support.h"

#include "../fixtures/agent/fake_agent.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <net/if.h>
#include <regex>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace zq {
namespace {

using testing::FakeAgentRoot;
using testing::LoopbackListener;
using testing::modeOf;
using testing::TempDir;

// ---- Port search and probe ----------------------------------------------------------------

TEST(AgentPorts, SearchFromTheTopStopsAt65535) {
  std::vector<std::unique_ptr<LoopbackListener>> taken;
  for (int port = 65530; port <= 65535; ++port) {
    taken.push_back(std::make_unique<LoopbackListener>(port));
    if (!taken.back()->ok()) GTEST_SKIP() << "port " << port << " is in use on this machine";
  }
  EXPECT_EQ(firstAvailableLoopbackPort(65530, 8), std::nullopt);  // never wraps to 0 or 1
  taken.pop_back();
  EXPECT_EQ(firstAvailableLoopbackPort(65530, 8), 65535);
  EXPECT_EQ(firstAvailableLoopbackPort(65530, 5), std::nullopt);  // only 65530 to 65534 tried
}

TEST(AgentPorts, TakenPortGivesTheNextAndProbeSeesListeners) {
  int port = testing::freeLoopbackPortPair();
  ASSERT_GT(port, 0);
  EXPECT_EQ(firstAvailableLoopbackPort(port, 8), port);
  EXPECT_FALSE(loopbackPortIsOpen(port));
  LoopbackListener listener(port);
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(firstAvailableLoopbackPort(port, 8), port + 1);
  EXPECT_EQ(firstAvailableLoopbackPort(port, 0), std::nullopt) << "attempts below 1 try the first candidate alone";
  EXPECT_TRUE(loopbackPortIsOpen(port));
  for (int outside : {0, -1, 65536}) EXPECT_FALSE(loopbackPortIsOpen(outside)) << outside;
}

// A child in a network namespace of its own whose only ephemeral port is `port`: a connect to
// 127.0.0.1:`port` with nothing listening there then leaves from that same port and reaches
// itself (TCP simultaneous open). Exit status: 0 probe said closed, 1 probe said open, 2 the
// namespace could not be made, 3 the set-up did not connect the socket to itself.
int probeInOwnEphemeralPort(int port) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto freshNamespace = [port] {
      if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq loopback{};
      std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
      loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
      bool up = fd >= 0 && ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
      if (fd >= 0) ::close(fd);
      int range = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
      std::string text = std::to_string(port) + " " + std::to_string(port) + "\n";
      bool set = range >= 0 && ::write(range, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (range >= 0) ::close(range);
      return up && set;
    };
    if (!freshNamespace()) ::_exit(2);
    // The set-up itself: a plain connect meets itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    bool self = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_port == to.sin_port;
    ::close(fd);
    if (!self) ::_exit(3);
    // A namespace of its own again, so that the socket just closed holds nothing of the port.
    if (!freshNamespace()) ::_exit(2);
    bool open =
        loopbackAddressAccepts(LoopbackFamily::IPv4, port, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ::_exit(open ? 1 : 0);
  }
  int status = pid > 0 ? waitForChild(pid) : -1;
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A probe of a free port in the ephemeral range may leave from that very port and connect to
// itself: no service answered, so the port is closed.
TEST(AgentPorts, SelfConnectionIsNoService) {
  int port = 45001;  // any port: the child's namespace has nothing else
  int outcome = probeInOwnEphemeralPort(port);
  if (outcome == 2) GTEST_SKIP() << "no network namespace can be made here";
  ASSERT_NE(outcome, 3) << "the set-up did not connect a socket to itself";
  EXPECT_EQ(outcome, 0) << "a socket connected to itself was reported as a service";
}

// ---- Log scan ---------------------------------------------------------------------------

TEST(AgentLogScan, NewestOpenAddressWins) {
  TempDir dir;
  std::string log = dir / "zav-web.log";
  testing::writeFile(log,
                     "start\n  Local: http://127.0.0.1:41001/?token=aaa\n"
                     "restart → http://localhost:41002/?token=bbb。下一行\n"
                     "(see http://[::1]:41003/?token=ccc) done\n");
  std::set<int> open = {41002};
  auto isOpen = [&](const std::string&, int port) { return open.count(port) > 0; };
  // Newest (41003) closed, middle open: the middle one, without the full stop after it.
  EXPECT_EQ(existingZavRuntimeURL(log, isOpen), "http://localhost:41002/?token=bbb");
  open = {41001, 41003};
  EXPECT_EQ(existingZavRuntimeURL(log, isOpen), "http://[::1]:41003/?token=ccc");  // no ")"
  open = {};
  EXPECT_EQ(existingZavRuntimeURL(log, isOpen), std::nullopt);
  EXPECT_EQ(existingZavRuntimeURL(dir / "missing.log", [](const std::string&, int) { return true; }), std::nullopt);
}

TEST(AgentLogScan, AddressEndsAtEveryStopMark) {
  const std::string base = "http://127.0.0.1:4100/?token=t0k";
  for (const char* tail : {" x", "\tx", "\nx", ")", "]", "\"", "'", "<", ">", "，", "。", "；", "\u3000"}) {
    auto found = findZavTokenAddresses("at " + base + tail + "more");
    ASSERT_EQ(found.size(), 1u) << tail;
    EXPECT_EQ(found[0].url, base) << tail;
    EXPECT_EQ(found[0].port, "4100");
  }
  // Other hosts, https, a missing "/?token=" and an empty token are not token addresses.
  EXPECT_TRUE(findZavTokenAddresses("http://10.0.0.1:80/?token=a http://127.0.0.1:80?token=a "
                                    "http://127.0.0.1:80/?token= http://127.0.0.1/?token=a")
                  .empty());
  EXPECT_EQ(findZavTokenAddresses("https://127.0.0.1:443/?token=a&b=c#x")[0].url,
            "https://127.0.0.1:443/?token=a&b=c#x");
}

TEST(AgentLogScan, UnreadableTextAndOddPortsGiveNothing) {
  TempDir dir;
  auto always = [](const std::string&, int) { return true; };
  std::string log = dir / "a.log";
  testing::writeFile(log, "");
  EXPECT_EQ(existingZavRuntimeURL(log, always), std::nullopt);  // empty
  testing::writeFile(log, "http://127.0.0.1:4100/?token=abc \xff\xfe\n");
  EXPECT_EQ(existingZavRuntimeURL(log, always), std::nullopt);  // not UTF-8
  // Full-width digits match the pattern's \d but are no port; a port too large is never open.
  std::vector<int> probed;
  testing::writeFile(log,
                     "http://127.0.0.1:４１００/?token=a http://127.0.0.1:99999999999/?token=b "
                     "http://127.0.0.1:0080/?token=c");
  EXPECT_EQ(existingZavRuntimeURL(log,
                                  [&](const std::string&, int port) {
                                    probed.push_back(port);
                                    return port == 80;
                                  }),
            "http://127.0.0.1:0080/?token=c");
  EXPECT_EQ(probed, (std::vector<int>{80}));
  probed.clear();
  EXPECT_EQ(existingZavRuntimeURL(log,
                                  [&](const std::string&, int port) {
                                    probed.push_back(port);
                                    return false;
                                  }),
            std::nullopt);
  EXPECT_EQ(probed, (std::vector<int>{80, 65536}));
  // A FIFO in place of the log would hold the main thread on open or read.
  std::string fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(existingZavRuntimeURL(fifo, always), std::nullopt);
}

TEST(AgentLogScan, RealListenerIsFoundThroughTheLoopbackProbe) {
  TempDir dir;
  int open = testing::freeLoopbackPortPair();
  LoopbackListener listener(open);
  ASSERT_TRUE(listener.ok());
  std::string log = dir / "zav-web.log";
  testing::writeFile(log, "http://127.0.0.1:" + std::to_string(open) +
                              "/?token=old\nhttp://127.0.0.1:" + std::to_string(open + 1) + "/?token=new\n");
  EXPECT_EQ(existingZavRuntimeURL(log, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            "http://127.0.0.1:" + std::to_string(open) + "/?token=old");
}

// The token goes only where a service was found answering: an address is probed as the request
// of the token would reach it, and a name that reaches listeners on both families is refused.
TEST(AgentLogScan, TokenOnlyForTheAddressThatAnswers) {
  struct Case {
    const char* host;  // as written in the log
    bool v4, v6;       // listeners on 127.0.0.1 and ::1
    bool found;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, true}, {"127.0.0.1", false, true, false}, {"[::1]", true, false, false},
      {"[::1]", false, true, true},     {"localhost", true, false, true},  {"localhost", false, true, true},
      {"localhost", true, true, false},  // another program on the other family could get the token
  };
  if (!testing::loopbackIPv6Available()) GTEST_SKIP() << "no ::1 on this machine";
  TempDir dir;
  for (const auto& c : cases) {
    int port = testing::freeLoopbackPortPair();
    std::optional<LoopbackListener> v4, v6;
    if (c.v4) {
      ASSERT_TRUE(v4.emplace(port).ok());
    }
    if (c.v6) {
      ASSERT_TRUE(v6.emplace(port, true).ok()) << "no ::1 on this machine";
    }
    std::string url = std::string("http://") + c.host + ":" + std::to_string(port) + "/?token=T";
    std::string log = dir / "zav-web.log";
    testing::writeFile(log, "  Local: " + url + "\n");
    auto found = existingZavRuntimeURL(log, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(found, c.found ? std::optional<std::string>(url) : std::nullopt)
        << c.host << " v4=" << c.v4 << " v6=" << c.v6;
  }
}

// A log is read for reuse only when it is as the launch leaves it: the user's own regular file,
// nobody else can write into it, and no link another user made leads to it. Anything else could
// hold an address that someone else planted, which would get the service's sign-in.
TEST(AgentLogScan, OnlyTheUsersOwnUnwritableLogIsReadForReuse) {
  TempDir dir;
  const bool root = ::geteuid() == 0;  // files and links of another user need chown
  auto always = [](const std::string&, int) { return true; };
  const std::string url = "http://127.0.0.1:4100/?token=planted";
  struct Case {
    const char* what;
    std::function<std::string(const std::string& name)> make;  // the path to read; "" when not possible here
    bool found;
  };
  auto plain = [&](const std::string& name, mode_t mode) {
    std::string log = dir / name;
    testing::writeFile(log, "  Local: " + url + "\n");
    ::chmod(log.c_str(), mode);
    return log;
  };
  const Case cases[] = {
      {"private", [&](const std::string& n) { return plain(n, 0600); }, true},
      {"readable by all", [&](const std::string& n) { return plain(n, 0644); }, true},
      {"writable by the group", [&](const std::string& n) { return plain(n, 0620); }, false},
      {"writable by others", [&](const std::string& n) { return plain(n, 0602); }, false},
      {"another user's file",
       [&](const std::string& n) {
         std::string log = plain(n, 0600);
         return root && ::chown(log.c_str(), 65534, 65534) == 0 ? log : "";
       },
       false},
      {"a link at the log path",
       [&](const std::string& n) {
         std::string target = plain(n + ".target", 0600), log = dir / n;
         return ::symlink(target.c_str(), log.c_str()) == 0 ? log : "";
       },
       false},
      {"another user's link in a folder of the path",
       [&](const std::string& n) {
         std::string real = dir / (n + ".real"), theirs = dir / (n + ".theirs");
         std::filesystem::create_directories(real);
         std::filesystem::create_directories(theirs);
         testing::writeFile(real + "/zav-web.log", "  Local: " + url + "\n");
         ::chmod((real + "/zav-web.log").c_str(), 0600);
         std::string link = theirs + "/logs";
         if (!root || ::symlink(real.c_str(), link.c_str()) != 0) return std::string();
         if (::chown(theirs.c_str(), 65534, 65534) != 0 || ::lchown(link.c_str(), 65534, 65534) != 0)
           return std::string();
         return link + "/zav-web.log";
       },
       false},
      {"the user's own link in a folder of the path",
       [&](const std::string& n) {
         std::string real = dir / (n + ".real"), link = dir / (n + ".link");
         std::filesystem::create_directories(real);
         testing::writeFile(real + "/zav-web.log", "  Local: " + url + "\n");
         ::chmod((real + "/zav-web.log").c_str(), 0600);
         return ::symlink(real.c_str(), link.c_str()) == 0 ? link + "/zav-web.log" : "";
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string log = c.make("case" + std::to_string(++n));
    if (log.empty()) continue;
    EXPECT_EQ(existingZavRuntimeURL(log, always), c.found ? std::optional<std::string>(url) : std::nullopt) << c.what;
  }
}

// Only the tail of a long log is searched, from its first whole line on.
TEST(AgentLogScan, OnlyTheTailOfALongLogIsRead) {
  TempDir dir;
  std::string log = dir / "zav-web.log";
  const std::string line = "http://127.0.0.1:4100/?token=inside";
  auto always = [](const std::string&, int) { return true; };
  for (size_t past : {0, 1}) {
    // The tail begins at the newline before the address, or one byte later, inside it.
    std::string tail = "\n" + line + "\n" + std::string(kZavLogScanTailBytes - line.size() - 2 + past, 'x');
    std::string head = "http://127.0.0.1:4101/?token=before-the-tail\n" + std::string(1000, 'y');
    testing::writeFile(log, head + tail);
    auto found = existingZavRuntimeURL(log, always);
    EXPECT_EQ(found, past == 0 ? std::optional<std::string>(line) : std::nullopt) << past;
  }
}

// ---- Parameters, command and environment ---------------------------------------------------

TEST(AgentStartParams, ValidationAndDefaults) {
  Json good = {{"root", "/opt/zav"}, {"home", "/h"}, {"port", 3000}};
  auto read = ZavStartParams::read(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->logPath, "/opt/zav/zav-web.log");
  EXPECT_FALSE(read->forceRestart);
  EXPECT_EQ(read->apiKey, "");
  struct Case {
    const char* what;
    Json params;
    bool valid;
  };
  auto with = [&](const char* key, Json value) {
    Json p = good;
    p[key] = value;
    return p;
  };
  auto without = [&](const char* key) {
    Json p = good;
    p.erase(key);
    return p;
  };
  const Case cases[] = {
      {"port as string", with("port", "3000"), false},
      {"port 0", with("port", 0), false},
      {"port 65536", with("port", 65536), false},
      {"port fraction", with("port", 3000.5), false},
      {"port Boolean", with("port", true), false},
      {"port negative", with("port", -1), false},
      {"no home", without("home"), false},
      {"root not a string", with("root", 1), false},
      {"no port", without("port"), false},
      {"port 65535 as 65535.0", with("port", 65535.0), true},
      {"port 1", with("port", 1), true},
      {"empty root and home", with("root", ""), true},
      {"params absent", Json(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ZavStartParams::read(c.params).has_value(), c.valid) << c.what;

  Json full = good;
  full.update({{"log", "/l/x.log"}, {"forceRestart", true}, {"apiKey", "k"}, {"model", "m"}});
  read = ZavStartParams::read(full);
  EXPECT_EQ(read->logPath, "/l/x.log");
  EXPECT_TRUE(read->forceRestart);
  // Values of the wrong type count as missing.
  full.update({{"log", 3}, {"forceRestart", "yes"}, {"apiKey", false}});
  read = ZavStartParams::read(full);
  EXPECT_EQ(read->logPath, "/opt/zav/zav-web.log");
  EXPECT_FALSE(read->forceRestart);
  EXPECT_EQ(read->apiKey, "");
}

TEST(AgentLaunchCommand, NodeCandidatesInOrderThenEnv) {
  const std::vector<std::string> tail = {
      "/r/node_modules/@deepseek-ai/zav/lib/bin.js", "web", "--no-open", "--host", "127.0.0.1", "--port", "3001"};
  auto expect = [&](const std::set<std::string>& executables, const std::vector<std::string>& head) {
    auto command = zavLaunchCommand("/r", 3001, [&](const std::string& p) { return executables.count(p) > 0; });
    std::vector<std::string> args = head;
    args.insert(args.end(), tail.begin(), tail.end());
    EXPECT_EQ(command.program, head[0]);
    EXPECT_EQ(command.args, args);
  };
  expect({"/r/node-runtime/bin/node", "/usr/local/bin/node"}, {"/r/node-runtime/bin/node"});
  expect({"/opt/homebrew/bin/node", "/usr/local/bin/node"}, {"/opt/homebrew/bin/node"});
  expect({"/usr/local/bin/node"}, {"/usr/local/bin/node"});
  expect({}, {"/usr/bin/env", "node"});
}

TEST(AgentLaunchCommand, EnvironmentOverrides) {
  ZavStartParams p;
  p.root = "/r";
  p.home = "/h";
  auto env = zavEnvironmentOverrides(p, std::string("/usr/bin:/sbin"));
  EXPECT_EQ(env,
            (std::map<std::string, std::string>{
                {"ZAV_HOME", "/h"},
                {"PATH", "/r/node-runtime/bin:/r/node_modules/.bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/sbin"}}));
  p.apiKey = "sk-1";
  p.model = "m1";
  env = zavEnvironmentOverrides(p, std::nullopt);
  EXPECT_EQ(env["DEEPSEEK_API_KEY"], "sk-1");
  EXPECT_EQ(env["ZAV_MODEL"], "m1");
  EXPECT_EQ(env["PATH"], "/r/node-runtime/bin:/r/node_modules/.bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
}

// ---- Launches of the fake agent ------------------------------------------------------------

// Removes a variable from the host's environment for one test.
class ScopedUnset {
 public:
  explicit ScopedUnset(std::string name) : name_(std::move(name)), old_(ProcessEnvironment::shared().get(name_)) {
    ProcessEnvironment::shared().unset(name_);
  }
  ~ScopedUnset() {
    if (old_) ProcessEnvironment::shared().set(name_, *old_);
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Reply {
  std::string id;
  std::optional<Json> data;
  std::optional<std::string> error;
};

// The launcher with its replies and application log lines recorded; every child it started is
// killed and seen reaped at the end.
class AgentLaunchTest : public ::testing::Test, public PageReplies {
 public:
  void cb(const std::string& id, std::optional<Json> data, std::optional<std::string> error) override {
    replies_.push_back({id, std::move(data), std::move(error)});
    if (replies_.back().data && replies_.back().data->contains("pid")) {
      started_.insert((*replies_.back().data)["pid"].get<int>());
    }
  }
  void callbackToJS(const std::string& method, bool, const std::string&, const std::string&) override {
    ADD_FAILURE() << "legacy reply " << method << " from the launcher";
  }

 protected:
  void SetUp() override {
    if (FakeAgentRoot::machineNode().empty()) GTEST_SKIP() << "node is not installed (tools/install-deps.sh)";
  }
  void TearDown() override {
    launchers_.clear();
    for (int pid : started_) {
      ::kill(pid, SIGKILL);
      bool reaped = testing::spinUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 10.0);
      EXPECT_TRUE(reaped) << "child " << pid << " was not reaped";
    }
  }

  ZavServiceLauncher& makeLauncher(ZavServiceLauncher::RestartTimings timings = {},
                                   std::function<int(const std::string&)> openLog = nullptr,
                                   double reuseCheckSeconds = ZavServiceLauncher::kReuseCheckSeconds) {
    launchers_.push_back(std::make_unique<ZavServiceLauncher>(
        ZavServiceLauncher::Services{.loop = loop_,
                                     .replies = *this,
                                     .log = [this](const std::string& line) { appLog_.write(line); },
                                     .openLog = std::move(openLog)},
        timings, reuseCheckSeconds));
    return *launchers_.back();
  }

  std::vector<Reply> answersTo(const std::string& id) const {
    std::vector<Reply> answers;
    for (const auto& reply : replies_) {
      if (reply.id == id) answers.push_back(reply);
    }
    return answers;
  }

  // The reply to one call, which comes exactly once (from the main loop when the log is scanned).
  Reply start(ZavServiceLauncher& launcher, const Json& params) {
    std::string id = "req-" + std::to_string(++calls_);
    launcher.startZavService(id, params);
    testing::spinUntil([&] { return !answersTo(id).empty(); }, 10.0);
    auto answers = answersTo(id);
    EXPECT_EQ(answers.size(), 1u) << id;
    return answers.empty() ? Reply{} : answers.front();
  }

  // A fresh launch whose service has written its address to the default log; its process id.
  int launchReady(ZavServiceLauncher& launcher, const FakeAgentRoot& root, const Json& params) {
    Reply reply = start(launcher, params);
    EXPECT_FALSE(reply.error) << reply.error.value_or("");
    EXPECT_TRUE(testing::awaitTokenAddress(root.logPath()));
    return reply.data ? (*reply.data)["pid"].get<int>() : 0;
  }

  static std::vector<std::string> procList(int pid, const char* file) {
    std::string bytes = testing::readFile("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
      out.push_back(bytes.substr(start, nul - start));
    }
    return out;
  }
  static std::map<std::string, std::string> procEnvironment(int pid) {
    std::map<std::string, std::string> env;
    for (const auto& entry : procList(pid, "environ")) {
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
  }
  // The helper that the fake service started in its group (FAKE_ZAV_HELPER), as its log names it; 0
  // when not named.
  static int helperPidIn(const std::string& log) {
    std::smatch match;
    std::string text = testing::readFile(log);
    return std::regex_search(text, match, std::regex(R"(helper pid (\d+))")) ? std::stoi(match[1]) : 0;
  }
  // Running: present and not a zombie.
  static bool alive(int pid) {
    std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
  }

  GlibEventLoop loop_;
  TempDir logDir_;
  AppLog appLog_{logDir_.path()};
  std::vector<Reply> replies_;
  std::set<int> started_;
  std::vector<std::unique_ptr<ZavServiceLauncher>> launchers_;
  int calls_ = 0;
};

TEST_F(AgentLaunchTest, FreshLaunchReplyCommandFolderEnvironmentAndLogMode) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  LoopbackListener taken(port);  // the requested port is taken: the next one is used
  ASSERT_TRUE(taken.ok());
  std::string hostPATH = ProcessEnvironment::shared().get("PATH").value_or("/usr/bin:/bin");
  testing::ScopedEnv path("PATH", hostPATH);
  ScopedUnset noKey("DEEPSEEK_API_KEY"), noModel("ZAV_MODEL");
  std::string log = root.path() + "/logs/new/zav.log";
  auto& launcher = makeLauncher();

  Reply reply = start(launcher, {{"root", root.path()}, {"home", "/zav-home"}, {"port", port}, {"log", log}});
  ASSERT_FALSE(reply.error) << *reply.error;
  int pid = (*reply.data)["pid"];
  EXPECT_EQ(*reply.data, (Json{{"started", true},
                               {"pid", pid},
                               {"pidKnown", true},
                               {"reused", false},
                               {"port", port + 1},
                               {"freshTokenRequired", true}}));
  EXPECT_EQ(launcher.zavProcessId(), pid);

  auto url = testing::awaitTokenAddress(log);
  ASSERT_TRUE(url) << testing::readFile(log);
  EXPECT_EQ(url->rfind("http://127.0.0.1:" + std::to_string(port + 1) + "/?token=", 0), 0u) << *url;
  // /usr/bin/env has handed over to node by now (the service is listening).
  EXPECT_EQ(procList(pid, "cmdline"),
            (std::vector<std::string>{"node", root.path() + "/node_modules/@deepseek-ai/zav/lib/bin.js", "web",
                                      "--no-open", "--host", "127.0.0.1", "--port", std::to_string(port + 1)}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(), root.path());
  auto env = procEnvironment(pid);
  EXPECT_EQ(env["ZAV_HOME"], "/zav-home");
  EXPECT_EQ(env["PATH"], root.path() + "/node-runtime/bin:" + root.path() +
                             "/node_modules/.bin:/opt/homebrew/bin:/usr/local/bin:" + hostPATH);
  EXPECT_EQ(env.count("DEEPSEEK_API_KEY"), 0u);
  EXPECT_EQ(env.count("ZAV_MODEL"), 0u);

  // The log holds the token: 0600, in folders made 0700.
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  for (const std::string& folder : {root.path() + "/logs", root.path() + "/logs/new"}) {
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  // The host holds no descriptor of the log but its one handle (close-on-exec).
  int handles = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == log) {
      ++handles;
      int fd = std::stoi(entry.path().filename().string());
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
  }
  EXPECT_EQ(handles, 1);
  launcher.closeLogHandle();  // quit: the handle closes, the service keeps running
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(loopbackPortIsOpen(port + 1));
}

TEST_F(AgentLaunchTest, OwnNodeApiKeyAndModelAndAnExistingLogMadePrivate) {
  FakeAgentRoot root;
  std::string node = root.addNodeRuntime();
  int port = testing::freeLoopbackPortPair();
  testing::writeFile(root.logPath(), "old text from an earlier launch\n");
  ::chmod(root.logPath().c_str(), 0644);
  auto& launcher = makeLauncher();
  Reply reply =
      start(launcher,
            {{"root", root.path()}, {"home", "/h"}, {"port", port}, {"apiKey", "sk-secret"}, {"model", "zav-large"}});
  ASSERT_FALSE(reply.error) << *reply.error;
  int pid = (*reply.data)["pid"];
  ASSERT_TRUE(testing::awaitTokenAddress(root.logPath()));
  EXPECT_EQ(procList(pid, "cmdline")[0], node);
  auto env = procEnvironment(pid);
  EXPECT_EQ(env["DEEPSEEK_API_KEY"], "sk-secret");
  EXPECT_EQ(env["ZAV_MODEL"], "zav-large");
  std::string text = testing::readFile(root.logPath());
  EXPECT_EQ(text.find("old text"), std::string::npos) << "a fresh launch empties the log";
  struct stat info {};
  ::stat(root.logPath().c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The key goes only to the child.
  EXPECT_EQ(testing::readFile(appLog_.filePath()).find("sk-secret"), std::string::npos);
}

TEST_F(AgentLaunchTest, SecondCallReusesOwnChildAndReportsTheAddressOnceWritten) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  testing::ScopedEnv slow("FAKE_ZAV_DELAY_MS", "1500");
  auto& launcher = makeLauncher();
  Json params = {{"root", root.path()}, {"home", "/h"}, {"port", port}};
  Reply first = start(launcher, params);
  ASSERT_FALSE(first.error);
  int pid = (*first.data)["pid"];

  // Before the service has written its address: reused, no url. Another root and port change nothing.
  Json other = {{"root", "/elsewhere"}, {"home", "/h"}, {"port", 1}, {"log", root.logPath()}};
  Reply early = start(launcher, other);
  EXPECT_EQ(*early.data, (Json{{"started", true}, {"pid", pid}, {"pidKnown", true}, {"reused", true}}));

  auto url = testing::awaitTokenAddress(root.logPath());
  ASSERT_TRUE(url);
  ASSERT_TRUE(testing::spinUntil([&] { return loopbackPortIsOpen(port); }, 10.0));
  Reply later = start(launcher, params);
  EXPECT_EQ(*later.data, (Json{{"started", true}, {"pid", pid}, {"pidKnown", true}, {"reused", true}, {"url", *url}}));
  EXPECT_EQ(started_.size(), 1u);

  // Nothing the host writes holds the token.
  std::string hostLog = testing::readFile(appLog_.filePath());
  EXPECT_EQ(hostLog.find(testing::tokenOf(*url)), std::string::npos) << hostLog;

  // The child's end clears the own child; the next call launches afresh.
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(testing::spinUntil([&] { return !launcher.zavProcessId(); }, 10.0));
  Reply fresh = start(launcher, params);
  ASSERT_FALSE(fresh.error);
  EXPECT_EQ((*fresh.data)["reused"], false);
  EXPECT_NE((*fresh.data)["pid"], pid);
}

TEST_F(AgentLaunchTest, ForceRestartInterruptsAChildThatIgnoresTerminate) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  testing::ScopedEnv stubborn("FAKE_ZAV_IGNORE", "SIGTERM");
  auto& launcher = makeLauncher();
  Json params = {{"root", root.path()}, {"home", "/h"}, {"port", port}};
  int oldPid = launchReady(launcher, root, params);

  Json restart = params;
  restart["forceRestart"] = true;
  auto began = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  launcher.startZavService("restart", restart);
  // The signal after SIGTERM is sent from the main loop, which has not turned since: the old child,
  // which ignores SIGTERM, is still there, so the call did not wait for its end.
  EXPECT_EQ(::kill(oldPid, 0), 0) << "the restart waited for the old child";
  EXPECT_TRUE(answersTo("restart").empty()) << "answered before the old child ended";
  ASSERT_TRUE(testing::spinUntil([&] { return !answersTo("restart").empty(); }, 30.0));
  double waited = since();
  ASSERT_EQ(answersTo("restart").size(), 1u);
  Reply reply = answersTo("restart").front();
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_GE(waited, 1.95);
  int newPid = (*reply.data)["pid"];
  EXPECT_NE(newPid, oldPid);
  EXPECT_EQ((*reply.data)["reused"], false);
  // The old child's end (reaped by its waiter) leaves the new child in place.
  ASSERT_TRUE(testing::spinUntil([&] { return ::kill(oldPid, 0) != 0; }, 10.0));
  EXPECT_EQ(launcher.zavProcessId(), newPid);
}

TEST_F(AgentLaunchTest, ForceRestartKillsAChildThatSurvivesBothAndRefusesASecondStart) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  testing::ScopedEnv stubborn("FAKE_ZAV_IGNORE", "SIGTERM,SIGINT");
  auto& launcher = makeLauncher();
  Json params = {{"root", root.path()}, {"home", "/h"}, {"port", port}};
  int oldPid = launchReady(launcher, root, params);

  // A second request arrives while the restart waits (the main loop serves meanwhile).
  std::optional<Reply> during;
  testing::ScopedEnv calm("FAKE_ZAV_IGNORE", "");
  GlibEventLoop loop;
  loop.postDelayed(0.5, [&] {
    launcher.startZavService("during", {{"root", root.path()}, {"home", "/h"}, {"port", port}, {"forceRestart", true}});
    if (!replies_.empty() && replies_.back().id == "during") during = replies_.back();
  });
  Json restart = params;
  restart["forceRestart"] = true;
  Reply reply = start(launcher, restart);
  ASSERT_FALSE(reply.error) << *reply.error;
  ASSERT_TRUE(during) << "the request during the wait got no answer";
  EXPECT_EQ(during->error, std::string(ZavServiceLauncher::kRestartingError));
  EXPECT_FALSE(during->data);

  // SIGKILL came before the new child: the old one is gone (reaped), its port is free again, so
  // the new child has the requested port, and it is the only child.
  EXPECT_FALSE(alive(oldPid));
  EXPECT_EQ((*reply.data)["port"], port);
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_EQ(launcher.zavProcessId(), (*reply.data)["pid"].get<int>());
}

TEST_F(AgentLaunchTest, ForceRestartStopsTheWholeProcessGroup) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  testing::ScopedEnv helper("FAKE_ZAV_HELPER", "1");
  auto& launcher = makeLauncher();
  Json params = {{"root", root.path()}, {"home", "/h"}, {"port", port}};
  launchReady(launcher, root, params);
  int helperPid = helperPidIn(root.logPath());
  ASSERT_TRUE(helperPid > 0 && alive(helperPid)) << testing::readFile(root.logPath());

  testing::ScopedEnv noHelper("FAKE_ZAV_HELPER", "0");
  params["forceRestart"] = true;
  Reply reply = start(launcher, params);
  ASSERT_FALSE(reply.error) << *reply.error;
  // The helper shared the old service's group and ended with it.
  bool ended = testing::spinUntil([&] { return !alive(helperPid); }, 5.0);
  if (!ended) ::kill(helperPid, SIGKILL);
  EXPECT_TRUE(ended) << "helper " << helperPid << " outlived the restart";
}

// The leader of the service's group may end before its helpers (a crash, a kill of its own):
// a forced restart still stops the group while any member lives (its id stays reserved as long
// as it has members), so no helper runs on beside the new service.
TEST_F(AgentLaunchTest, ForceRestartStopsTheGroupAfterItsLeaderIsGone) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  testing::ScopedEnv helper("FAKE_ZAV_HELPER", "1");
  auto& launcher = makeLauncher();
  Json params = {{"root", root.path()}, {"home", "/h"}, {"port", port}};
  int leader = launchReady(launcher, root, params);
  int helperPid = helperPidIn(root.logPath());
  ASSERT_TRUE(helperPid > 0 && alive(helperPid)) << testing::readFile(root.logPath());
  ::kill(leader, SIGKILL);  // only the leader
  ASSERT_TRUE(testing::spinUntil([&] { return !launcher.zavProcessId(); }, 10.0)) << "the leader was not reaped";
  ASSERT_TRUE(alive(helperPid));

  testing::ScopedEnv noHelper("FAKE_ZAV_HELPER", "0");
  params["forceRestart"] = true;
  Reply reply = start(launcher, params);
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_EQ((*reply.data)["reused"], false);
  bool ended = testing::spinUntil([&] { return !alive(helperPid); }, 10.0);
  if (!ended) ::kill(helperPid, SIGKILL);
  EXPECT_TRUE(ended) << "helper " << helperPid << " of the old group outlived the restart";
}

TEST_F(AgentLaunchTest, QuitDuringAForcedRestartLaunchesNothing) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  testing::ScopedEnv stubborn("FAKE_ZAV_IGNORE", "SIGTERM");
  auto& launcher = makeLauncher();
  Json params = {{"root", root.path()}, {"home", "/h"}, {"port", port}};
  int oldPid = launchReady(launcher, root, params);

  GlibEventLoop loop;
  loop.postDelayed(0.3, [&] { launcher.applicationWillTerminate(); });
  params["forceRestart"] = true;
  Reply reply = start(launcher, params);
  EXPECT_EQ(reply.error, std::string(ZavServiceLauncher::kTerminatingError));
  EXPECT_FALSE(reply.data);
  EXPECT_EQ(started_.size(), 1u) << "a child was launched after the quit began";
  EXPECT_FALSE(launcher.zavProcessId());
  EXPECT_FALSE(alive(oldPid));
  // Later calls launch nothing either.
  params["forceRestart"] = false;
  EXPECT_EQ(start(launcher, params).error, std::string(ZavServiceLauncher::kTerminatingError));
  EXPECT_EQ(started_.size(), 1u);
}

// A launcher that goes while its restart waits for the old child answers nothing more and
// launches nothing.
TEST_F(AgentLaunchTest, LauncherGoneDuringAForcedRestartLaunchesNothing) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  testing::ScopedEnv stubborn("FAKE_ZAV_IGNORE", "SIGTERM");
  auto& launcher = makeLauncher({.terminateWait = 0.6, .interruptWait = 0.3, .killWait = 0.3});
  Json params = {{"root", root.path()}, {"home", "/h"}, {"port", port}};
  launchReady(launcher, root, params);

  params["forceRestart"] = true;
  launcher.startZavService("restart", params);
  testing::spinUntil([] { return false; }, 0.2);
  launchers_.clear();
  testing::spinUntil([] { return false; }, 1.5);  // past every grace of the restart
  EXPECT_TRUE(answersTo("restart").empty());
  EXPECT_EQ(started_.size(), 1u) << "a child was launched after the launcher went";
}

TEST_F(AgentLaunchTest, LogOpenedOnlyAsTheUsersOwnRegularFile) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  auto& launcher = makeLauncher();
  std::string victim = root.path() + "/victim.txt";
  struct Case {
    const char* what;
    std::function<bool(const std::string& log)> make;  // false: not possible here
  };
  const Case cases[] = {
      {"link to another file", [&](const std::string& log) { return ::symlink(victim.c_str(), log.c_str()) == 0; }},
      {"dangling link",
       [&](const std::string& log) { return ::symlink((root.path() + "/made-by-link").c_str(), log.c_str()) == 0; }},
      {"another user's file",
       [&](const std::string& log) {
         testing::writeFile(log, "theirs");
         return ::geteuid() == 0 && ::chown(log.c_str(), 65534, 65534) == 0;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::writeFile(victim, "keep me");
    ::chmod(victim.c_str(), 0644);
    std::string log = root.path() + "/log-" + std::to_string(++n) + ".log";
    if (!c.make(log)) continue;
    int modeBefore = modeOf(log);
    Reply reply = start(launcher, {{"root", root.path()}, {"home", "/h"}, {"port", port}, {"log", log}});
    EXPECT_EQ(reply.error, "无法写入 ZAV 日志") << c.what;
    EXPECT_EQ(testing::readFile(victim), "keep me") << c.what;
    EXPECT_EQ(modeOf(victim), 0644) << c.what;
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/made-by-link")) << c.what;
    EXPECT_EQ(modeOf(log), modeBefore) << c.what;
    if (std::string(c.what) == "another user's file") {
      EXPECT_EQ(testing::readFile(log), "theirs");
    }
  }
  EXPECT_EQ(started_.size(), 0u);
}

// Emptying the log goes by a link nowhere: not by another user's link in a folder of its path, nor
// into a file that has another name (a hard link to one of the user's files), which would be
// emptied and filled with the service's output. Both are refused before anything is emptied; the
// user's own links in the path are followed.
TEST_F(AgentLaunchTest, LogPathThroughAnotherUsersLinkOrWithASecondNameIsRefused) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  auto& launcher = makeLauncher();
  const bool isRoot = ::geteuid() == 0;  // another user's folder and link need chown
  std::string victims = root.path() + "/victims";
  std::filesystem::create_directories(victims);
  std::string victim = victims + "/zav.log";
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the log path; "" when not possible here
    bool refused;
  };
  const Case cases[] = {
      {"another user's link in a parent folder",
       [&]() -> std::string {
         std::string theirs = root.path() + "/theirs", link = theirs + "/logs";
         std::filesystem::create_directories(theirs);
         if (!isRoot || ::symlink(victims.c_str(), link.c_str()) != 0) return "";
         if (::chown(theirs.c_str(), 65534, 65534) != 0 || ::lchown(link.c_str(), 65534, 65534) != 0) return "";
         return link + "/zav.log";
       },
       true},
      {"a second name of the user's file",
       [&]() -> std::string {
         std::string log = root.path() + "/hard.log";
         return ::link(victim.c_str(), log.c_str()) == 0 ? log : "";
       },
       true},
      {"the user's own link in a parent folder",
       [&]() -> std::string {
         std::string real = root.path() + "/real", link = root.path() + "/mine";
         std::filesystem::create_directories(real);
         return ::symlink(real.c_str(), link.c_str()) == 0 ? link + "/zav.log" : "";
       },
       false},
  };
  for (const auto& c : cases) {
    testing::writeFile(victim, "keep me");
    ::chmod(victim.c_str(), 0600);
    std::string log = c.make();
    if (log.empty()) continue;
    // A fresh launch each time: no child of an earlier case is reused.
    Reply reply =
        start(launcher, {{"root", root.path()}, {"home", "/h"}, {"port", port}, {"log", log}, {"forceRestart", true}});
    EXPECT_EQ(testing::readFile(victim), "keep me") << c.what;
    if (c.refused) {
      EXPECT_EQ(reply.error, "无法写入 ZAV 日志") << c.what;
    } else {
      EXPECT_FALSE(reply.error) << c.what << ": " << reply.error.value_or("");
      EXPECT_TRUE(testing::awaitTokenAddress(log)) << c.what;
    }
    ::unlink(log.c_str());
  }
}

// The log is emptied (which for a log of gigabytes takes long) off the main thread, and the child
// starts only after that: the main loop goes on while the emptying is held, nothing is answered
// before it ends, and the child's output is all that is in the log afterwards.
TEST_F(AgentLaunchTest, LogEmptiedOffTheMainThreadBeforeTheChildStarts) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  testing::writeFile(root.logPath(), "old text from an earlier launch\n");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  std::thread::id openedOn;
  auto& launcher = makeLauncher({}, [&](const std::string& path) {
    openedOn = std::this_thread::get_id();
    entered = true;
    released.wait_for(std::chrono::seconds(10));  // a guard: the test releases it far sooner
    return openZavLogForLaunch(path);
  });
  launcher.startZavService("fresh", {{"root", root.path()}, {"home", "/h"}, {"port", port}});
  bool ticked = false;
  loop_.post([&] { ticked = true; });
  ASSERT_TRUE(testing::spinUntil([&] { return ticked && entered; }, 10.0));
  EXPECT_TRUE(answersTo("fresh").empty()) << "answered while the log was still being emptied";
  EXPECT_FALSE(launcher.zavProcessId()) << "the child started before its log was emptied";
  release.set_value();

  ASSERT_TRUE(testing::spinUntil([&] { return !answersTo("fresh").empty(); }, 10.0));
  Reply reply = answersTo("fresh").front();
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_NE(openedOn, std::this_thread::get_id());
  ASSERT_TRUE(testing::awaitTokenAddress(root.logPath()));
  EXPECT_EQ(testing::readFile(root.logPath()).find("old text"), std::string::npos);
}

TEST_F(AgentLaunchTest, FoldersMadeForTheLogAre0700WhateverTheUmask) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  auto& launcher = makeLauncher();
  // An existing folder keeps its mode; the ones made for the log are private.
  std::string kept = root.path() + "/kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  ::chmod(kept.c_str(), 0755);
  std::string log = kept + "/made/here/zav.log";
  mode_t old = ::umask(0277);
  Reply reply = start(launcher, {{"root", root.path()}, {"home", "/h"}, {"port", port}, {"log", log}});
  ::umask(old);
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_EQ(modeOf(kept), 0755);
  for (const std::string& folder : {kept + "/made", kept + "/made/here"}) EXPECT_EQ(modeOf(folder), 0700) << folder;
  EXPECT_EQ(modeOf(log), 0600);
}

// An agent log naming `count` token addresses whose ports accept nothing more: a connect to each of
// them hangs until its listener goes.
std::vector<std::unique_ptr<LoopbackListener>> hangingAddressesIn(const std::string& logPath, int count) {
  std::vector<std::unique_ptr<LoopbackListener>> hanging;
  std::string text;
  for (int i = 0; i < count; ++i) {
    int port = testing::freeLoopbackPortPair();
    hanging.push_back(std::make_unique<LoopbackListener>(port, false, 0));
    EXPECT_TRUE(hanging.back()->ok() && hanging.back()->fillBacklog()) << port;
    text += "  Local: http://127.0.0.1:" + std::to_string(port) + "/?token=t" + std::to_string(i) + "\n";
  }
  testing::writeFile(logPath, text);
  return hanging;
}

// The reuse check runs on a worker: while its probes hang (their deadline far away), the call has
// returned and the main loop goes on; the answer comes once the probes end.
TEST_F(AgentLaunchTest, ReuseCheckRunsOffTheMainThread) {
  FakeAgentRoot root;
  auto hanging = hangingAddressesIn(root.logPath(), 2);
  auto& launcher = makeLauncher({}, nullptr, 600.0);
  int port = testing::freeLoopbackPortPair();

  launcher.startZavService("slow", {{"root", root.path()}, {"home", "/h"}, {"port", port}});
  bool turned = false;
  loop_.post([&] { turned = true; });
  EXPECT_TRUE(testing::spinUntil([&] { return turned; }, 30.0));
  EXPECT_TRUE(answersTo("slow").empty()) << "answered while the probes still hung";
  hanging.clear();  // the probes' connects are refused from now on
  ASSERT_TRUE(testing::spinUntil([&] { return !answersTo("slow").empty(); }, 60.0));
  Reply reply = answersTo("slow").front();
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_EQ((*reply.data)["reused"], false);
}

// One deadline for the whole check, not one for each probe: twelve hanging probes end together at
// it, before a guard of ten deadlines, which is less than twelve deadlines one after another.
TEST_F(AgentLaunchTest, ReuseCheckHasOneDeadline) {
  FakeAgentRoot root;
  const int probes = 12;
  const double deadline = 0.5;
  auto hanging = hangingAddressesIn(root.logPath(), probes);
  auto& launcher = makeLauncher({}, nullptr, deadline);
  int port = testing::freeLoopbackPortPair();

  auto began = std::chrono::steady_clock::now();
  launcher.startZavService("slow", {{"root", root.path()}, {"home", "/h"}, {"port", port}});
  ASSERT_TRUE(testing::spinUntil([&] { return !answersTo("slow").empty(); }, 60.0));
  double answeredAfter = testing::secondsSince(began);
  EXPECT_GE(answeredAfter, deadline - 0.001) << "the probes did not hang";  // waits count whole milliseconds
  EXPECT_LT(answeredAfter, 10 * deadline) << "each probe had a deadline of its own";
  Reply reply = answersTo("slow").front();
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_EQ((*reply.data)["reused"], false);
}

TEST_F(AgentLaunchTest, LocalhostAddressServedOnBothFamiliesIsNotReused) {
  if (!testing::loopbackIPv6Available()) GTEST_SKIP() << "no ::1 on this machine";
  FakeAgentRoot root;
  int taken = testing::freeLoopbackPortPair();
  LoopbackListener service(taken), foreign(taken, true);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(foreign.ok()) << "no ::1 on this machine";
  testing::writeFile(root.logPath(), "  Local: http://localhost:" + std::to_string(taken) + "/?token=T\n");
  auto& launcher = makeLauncher();
  Reply reply = start(launcher, {{"root", root.path()}, {"home", "/h"}, {"port", testing::freeLoopbackPortPair()}});
  ASSERT_FALSE(reply.error) << *reply.error;
  EXPECT_EQ((*reply.data)["reused"], false) << *reply.data;
  EXPECT_FALSE(reply.data->contains("url")) << *reply.data;
}

TEST_F(AgentLaunchTest, LogReuseAcrossARestartOfTheHost) {
  FakeAgentRoot root;
  int port = testing::freeLoopbackPortPair();
  Json params = {{"root", root.path()}, {"home", "/h"}, {"port", port}};
  int pid = 0;
  {
    pid = launchReady(makeLauncher(), root, params);
    launchers_.clear();  // the host quits: log handle closed, service left running
  }
  ASSERT_TRUE(alive(pid));
  auto url = testing::awaitTokenAddress(root.logPath());

  auto& second = makeLauncher();
  Reply reuse = start(second, params);
  EXPECT_EQ(*reuse.data, (Json{{"started", true}, {"pidKnown", false}, {"reused", true}, {"url", *url}}));
  EXPECT_NE(testing::readFile(appLog_.filePath()).find("[ZAV] reuse healthy process discovered from prior App session"),
            std::string::npos);
  EXPECT_FALSE(second.zavProcessId());

  // forceRestart cannot stop a service known only by its log: a new child takes the next port.
  params["forceRestart"] = true;
  Reply fresh = start(second, params);
  ASSERT_FALSE(fresh.error) << *fresh.error;
  EXPECT_EQ((*fresh.data)["port"], port + 1);
  EXPECT_TRUE(alive(pid));
}

TEST_F(AgentLaunchTest, FailuresAndTheLogTheyLeave) {
  auto& launcher = makeLauncher();
  int port = testing::freeLoopbackPortPair();
  EXPECT_EQ(start(launcher, {{"root", "/r"}, {"home", "/h"}, {"port", "80"}}).error, "ZAV 启动参数不完整");

  FakeAgentRoot empty(false);
  testing::writeFile(empty.logPath(), "kept");
  Reply missing = start(launcher, {{"root", empty.path()}, {"home", "/h"}, {"port", port}});
  EXPECT_EQ(missing.error, "ZAV 内核文件不存在");
  EXPECT_FALSE(missing.data);
  EXPECT_EQ(testing::readFile(empty.logPath()), "kept");

  FakeAgentRoot root;
  Reply unwritable = start(launcher, {{"root", root.path()}, {"home", "/h"}, {"port", port}, {"log", root.path()}});
  EXPECT_EQ(unwritable.error, "无法写入 ZAV 日志");

  // A node that cannot be executed: the launch fails after the log was emptied.
  std::filesystem::create_directories(root.path() + "/node-runtime/bin");
  std::string node = root.path() + "/node-runtime/bin/node";
  testing::writeFile(node,
                     "\x7f"
                     "garbage, not a program");
  ::chmod(node.c_str(), 0755);
  testing::writeFile(root.logPath(), "Local: http://127.0.0.1:1/?token=stale\n");
  Reply failed = start(launcher, {{"root", root.path()}, {"home", "/h"}, {"port", port}, {"forceRestart", true}});
  EXPECT_EQ(failed.error, "ZAV 启动失败: Exec format error");
  EXPECT_FALSE(failed.data);
  EXPECT_EQ(testing::readFile(root.logPath()), "");
  EXPECT_FALSE(launcher.zavProcessId());
}

TEST_F(AgentLaunchTest, NoFreePortNamesTheRequestedOne) {
  std::vector<std::unique_ptr<LoopbackListener>> taken;
  for (int port = 65530; port <= 65535; ++port) {
    taken.push_back(std::make_unique<LoopbackListener>(port));
    if (!taken.back()->ok()) GTEST_SKIP() << "port " << port << " is in use on this machine";
  }
  FakeAgentRoot root;
  auto& launcher = makeLauncher();
  EXPECT_EQ(start(launcher, {{"root", root.path()}, {"home", "/h"}, {"port", 65530}}).error,
            "端口 65530 起连续地址均被占用，无法启动 ZAV");
  EXPECT_FALSE(std::filesystem::exists(root.logPath())) << "nothing is created before a port is found";
}

}  // namespace
}  // namespace zq
