#include "pageserver/serving_chain.h"

#include "loopback_sockets.h"
#include "pageserver/port_owner.h"
#include "pageserver/tiny_http_server.h"
#include "support/background_workers.h"
#include "support/settings_store.h"
#include "test_support.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace zq {
namespace {

using testing::TempDir;

// Records what the chain asks of the main thread and the log.
struct ChainProbe {
  std::mutex mutex;
  std::vector<std::string> urls, origins, files, loading, log;
  PageServingChain::Hooks hooks() {
    PageServingChain::Hooks h;
    h.loadURL = [this](const std::string& url, const std::string& origin) {
      std::lock_guard<std::mutex> g(mutex);
      urls.push_back(url);
      origins.push_back(origin);
    };
    h.loadFile = [this](const std::string& path, const std::string&) {
      std::lock_guard<std::mutex> g(mutex);
      files.push_back(path);
    };
    h.showLoading = [this](const std::string& m) {
      std::lock_guard<std::mutex> g(mutex);
      loading.push_back(m);
    };
    h.log = [this](const std::string& m) {
      std::lock_guard<std::mutex> g(mutex);
      log.push_back(m);
    };
    h.runInBackground = [](std::function<void()> task) {
      task();
      return true;
    };
    return h;
  }
  size_t count(std::vector<std::string>& list) {
    std::lock_guard<std::mutex> g(mutex);
    return list.size();
  }
};

class ServingChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resources = std::make_unique<TempDir>();
    testing::writeFile(*resources / "brambix.html", "<html>page</html>");
    settings = std::make_unique<SettingsStore>(*resources / "settings.json");
  }
  // Loads the chain queued and the test never waited for run here, not in a later test.
  void TearDown() override {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // A chain that fell back may have started a server child, which outlives the chain as it outlives
  // the host until the quit ends it; the test's chain ends it as the quit would, or the child would
  // hold ctest's output open after the test.
  struct EndFallbackServer {
    void operator()(PageServingChain* chain) const {
      chain->terminateFallbackServer();
      delete chain;
    }
  };
  using Chain = std::unique_ptr<PageServingChain, EndFallbackServer>;
  Chain makeChain(uint16_t first, uint16_t last) {
    return Chain(new PageServingChain(resources->path(), *settings, loop, probe.hooks(), first, last));
  }
  GlibEventLoop loop;
  ChainProbe probe;
  std::unique_ptr<TempDir> resources;
  std::unique_ptr<SettingsStore> settings;
};

TEST_F(ServingChainTest, SavedPortInRangeIsTriedFirstAndBusyPortsAreSkipped) {
  settings->set("bx_http_port", 23413);
  // A listener held by this process, so the chain's own server cannot bind there.
  auto busy = std::make_unique<testing::LoopbackListener>(23413);
  ASSERT_TRUE(busy->ok());
  auto chain = makeChain(23411, 23414);
  chain->startServerChain();
  busy.reset();
  ASSERT_TRUE(testing::spinUntil([&] { return probe.count(probe.urls) == 1; }));
  EXPECT_EQ(probe.urls[0], "http://127.0.0.1:23411/brambix.html");
  EXPECT_EQ(probe.origins[0], "http://127.0.0.1:23411");
  EXPECT_EQ(settings->integer("bx_http_port"), 23411);
  EXPECT_EQ(chain->fallbackLevel(), 0);
  EXPECT_EQ(chain->currentPort(), 23411);
  EXPECT_EQ(probe.log.back(), "[HTTP] Native原生服务就绪 端口:23411");

  settings->set("bx_http_port", 23418);
  auto second = makeChain(23416, 23419);
  second->startServerChain();
  ASSERT_TRUE(testing::spinUntil([&] { return probe.count(probe.urls) == 2; }));
  EXPECT_EQ(probe.urls[1], "http://127.0.0.1:23418/brambix.html");

  settings->set("bx_http_port", 9000);  // outside the range: ignored
  auto third = makeChain(23421, 23422);
  third->startServerChain();
  ASSERT_TRUE(testing::spinUntil([&] { return probe.count(probe.urls) == 3; }));
  EXPECT_EQ(probe.urls[2], "http://127.0.0.1:23421/brambix.html");
}

TEST_F(ServingChainTest, OnlyOurOwnServerPassesVerification) {
  auto chain = makeChain(23431, 23431);
  // A server of another process answering 200 is not ours...
  SpawnRequest request;
  request.program = "/usr/bin/python3";
  request.args = {"/usr/bin/python3", "-m",        "http.server", "23432",
                  "--bind",           "127.0.0.1", "--directory", resources->path()};
  request.stdoutFd = -2;
  request.stderrFd = -2;
  auto foreign = ChildProcess::start(request);
  ASSERT_TRUE(foreign);
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) {
    answered = chain->verifyServer(23432, foreign.get());
    if (!answered) usleep(100000);
  }
  EXPECT_TRUE(answered) << "the child we started counts as ours";
  EXPECT_FALSE(chain->verifyServer(23432)) << "another process's server never counts";
  foreign->terminate();
  foreign->waitForExit(5);
  EXPECT_FALSE(chain->verifyServer(23432, foreign.get()));

  // ...while the in-process server is.
  auto server = std::make_shared<TinyHTTPServer>(resources->path());
  ASSERT_TRUE(server->start(23433));
  EXPECT_TRUE(chain->verifyServer(23433));
  server->stop();
}

TEST_F(ServingChainTest, MissingEntryPageFallsToTheFileURL) {
  ::unlink((*resources / "brambix.html").c_str());
  auto chain = makeChain(23441, 23442);
  chain->startServerChain();
  ASSERT_TRUE(testing::spinUntil([&] { return probe.count(probe.files) == 1; }));
  EXPECT_EQ(probe.files[0], *resources / "brambix.html");
  EXPECT_EQ(chain->fallbackLevel(), 3);
  ASSERT_EQ(probe.log.size(), 2u);
  EXPECT_EQ(probe.log[0], "[FATAL] brambix.html 不存在: " + (*resources / "brambix.html"));
  EXPECT_EQ(probe.log[1], "[HTTP] 终极兜底: file://");

  // Every failure is logged, but only a failure of the load the chain started moves the ladder;
  // at the last rung the failure text replaces the page.
  chain->webViewDidFailProvisionalNavigation(true, "about:blank", "cancelled");
  ASSERT_EQ(probe.log.size(), 3u);
  EXPECT_EQ(probe.log[2], "[WebView] 加载失败: cancelled 当前层级:3");
  EXPECT_TRUE(probe.loading.empty());
  chain->webViewDidFailProvisionalNavigation(true, PageServingChain::fileURL(*resources / "brambix.html"),
                                             "File not found");
  EXPECT_EQ(probe.log.back(), "[WebView] 加载失败: File not found 当前层级:3");
  ASSERT_EQ(probe.loading.size(), 1u);
  EXPECT_EQ(probe.loading[0], "页面加载异常<br><small>请点击一键诊断修复</small>");

  // Another web view's failure is logged and changes nothing.
  chain->webViewDidFailProvisionalNavigation(false, "http://example.invalid/", "refused");
  EXPECT_EQ(probe.log.back(), "[WebView] 加载失败: refused 当前层级:3");
  EXPECT_EQ(probe.loading.size(), 1u);
}

TEST_F(ServingChainTest, FailuresOfLoadsTheChainDidNotStartAreLoggedAndChangeNothing) {
  auto chain = makeChain(23461, 23461);
  chain->startServerChain();
  ASSERT_TRUE(testing::spinUntil([&] { return probe.count(probe.urls) == 1; }));
  ASSERT_EQ(chain->fallbackLevel(), 0);
  const std::string page = probe.urls[0];
  struct Case {
    const char* url;
    const char* error;
  };
  // A navigation the page started (to another page of its server, a file, or nowhere at all).
  const Case cases[] = {{"http://127.0.0.1:23461/other.html", "Could not connect"},
                        {"file:///tmp/elsewhere.html", "The URL was blocked by a content blocker"},
                        {"", "Load request cancelled"}};
  for (const auto& c : cases) {
    size_t before = probe.count(probe.log);
    chain->webViewDidFailProvisionalNavigation(true, c.url, c.error);
    ASSERT_EQ(probe.count(probe.log), before + 1) << c.url;
    EXPECT_EQ(probe.log.back(), std::string("[WebView] 加载失败: ") + c.error + " 当前层级:0") << c.url;
  }
  EXPECT_EQ(chain->fallbackLevel(), 0);
  EXPECT_EQ(probe.count(probe.urls), 1u);
  EXPECT_EQ(probe.count(probe.files), 0u);
  EXPECT_TRUE(probe.loading.empty());
  EXPECT_EQ(probe.urls[0], page);
}

// The chain queues its loads on the main loop; one that is gone by the time they run (its owner
// went away first) must leave them undone instead of touching freed state.
TEST_F(ServingChainTest, LoadsQueuedByAChainThatIsGoneDoNothing) {
  auto chain = makeChain(23481, 23481);
  chain->loadPage("http://127.0.0.1:23481/brambix.html");
  chain->fallbackToFile();
  chain.reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(probe.count(probe.urls), 0u) << "a load ran after its chain was destroyed";
  EXPECT_EQ(probe.count(probe.files), 0u) << "a file load ran after its chain was destroyed";
}

TEST_F(ServingChainTest, FailureAtLevelZeroTakesTheRemainingRungs) {
  // Neither Ruby nor PHP can take a port that this process holds, and what answers there is not
  // theirs, so the ladder runs down to the file URL.
  auto busy = std::make_unique<testing::LoopbackListener>(23451);
  ASSERT_TRUE(busy->ok());
  auto chain = makeChain(23451, 23451);
  chain->startServerChain();  // level 0 fails: port taken
  busy.reset();
  ASSERT_TRUE(testing::spinUntil([&] { return probe.count(probe.files) == 1; }, 20));
  std::vector<std::string> expected = {"[HTTP] Native服务失败，尝试Ruby...", "[HTTP] Ruby失败，尝试PHP...",
                                       "[HTTP] 全部失败，降级到file://", "[HTTP] 终极兜底: file://"};
  EXPECT_EQ(probe.log, expected);
}

// The launch's clean-up of stale servers runs in the background; the rungs that start a server
// start it only once the clean-up has ended, so it can neither end their server nor hold their port.
// The clean-up is held until the launch has returned and the rung waits for it.
TEST_F(ServingChainTest, RungsStartTheirServerOnlyAfterTheStaleServerCleanUp) {
  constexpr auto kHangGuard = std::chrono::seconds(60);
  struct Case {
    const char* name;
    uint16_t port;
    const char* ready;
    std::function<void(PageServingChain&)> rung;
  };
  const Case cases[] = {
      {"in-process", 23471, "[HTTP] Native原生服务就绪 端口:23471", [](PageServingChain& c) { c.startServerChain(); }},
      {"PHP", 23472, "[HTTP] PHP兜底 端口:23472", [this](PageServingChain& c) { c.tryFallbackPHP(resources->path()); }},
  };
  if (PageServingChain::findTool("php").empty()) GTEST_SKIP() << "no php";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = probe.hooks();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    hooks.sweepStaleServers = [this, released, kHangGuard] {
      released.wait_for(kHangGuard);
      std::lock_guard<std::mutex> g(probe.mutex);
      probe.log.push_back("swept");
    };
    // Beyond what the test holds the clean-up for: the rung never gives up on it here.
    hooks.staleSweepWait = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard);
    // The child server is probed once it listens, however long a busy machine takes to start it.
    hooks.awaitChildServer = [](const ChildProcess& child, uint16_t port) {
      testing::waitFor(
          [&] {
            auto inode = listeningSocketInode(port);
            return !child.isRunning() || (inode && processHoldsSocketInode(child.pid(), *inode));
          },
          60.0);
    };
    PageServingChain chain(resources->path(), *settings, loop, hooks, c.port, c.port);
    std::thread sweeper;
    chain.killStaleFallbackServers([&](std::function<void()> task) {
      sweeper = std::thread(std::move(task));
      return true;
    });
    EXPECT_EQ(probe.count(probe.log), 0u) << "the launch waited for the clean-up";
    std::thread rung([&] { c.rung(chain); });
    EXPECT_TRUE(testing::waitFor([&] { return chain.waitingForStaleServerSweep() == 1; }, 60.0));
    release.set_value();
    rung.join();
    sweeper.join();
    std::vector<std::string> log;
    {
      std::lock_guard<std::mutex> g(probe.mutex);
      log = probe.log;
      probe.log.clear();
    }
    auto swept = std::find(log.begin(), log.end(), "swept");
    auto ready = std::find(log.begin(), log.end(), c.ready);
    ASSERT_NE(ready, log.end()) << "the rung failed";
    EXPECT_LT(swept, ready) << "the server started before the clean-up ended";
    chain.terminateFallbackServer();
  }
}

// A failed load from a rung whose server still answers loads the page from it once more instead
// of moving the ladder; a second failure soon after moves it, so a server that answers the probe
// but not the web view cannot hold the page.
TEST_F(ServingChainTest, AFailedLoadFromAServerStillThereReloadsBeforeTheLadderMoves) {
  auto chain = makeChain(23501, 23501);
  chain->startServerChain();
  ASSERT_TRUE(testing::spinUntil([&] { return probe.count(probe.urls) == 1; }));
  const std::string page = probe.urls[0];

  chain->webViewDidFailProvisionalNavigation(true, page, "Connection reset by peer");
  ASSERT_TRUE(testing::spinUntil([&] { return probe.count(probe.urls) == 2; }));
  EXPECT_EQ(probe.urls[1], page);
  EXPECT_EQ(chain->fallbackLevel(), 0);
  EXPECT_EQ(probe.log.back(), "[HTTP] 服务仍在，重新加载 端口:23501");

  chain->webViewDidFailProvisionalNavigation(true, page, "Connection reset by peer");
  EXPECT_TRUE(testing::spinUntil([&] { return chain->fallbackLevel() > 0; }, 20));
  EXPECT_TRUE(testing::spinUntil([&] { return probe.count(probe.urls) + probe.count(probe.files) == 3; }, 20));
}

// The worker pool refuses tasks while it is full. Neither the launch's start of the chain nor the
// fallback of a failed load is lost to that: the refused task is offered again until taken, and
// the refusal is logged once.
TEST_F(ServingChainTest, TasksThePoolRefusesAtFirstStillRun) {
  struct Case {
    const char* name;
    uint16_t port;
    std::function<void(PageServingChain&)> act;
    size_t loads;  // page and file loads once the task has run
  };
  const Case cases[] = {
      {"launch", 23491, [](PageServingChain& c) { c.startServerChainInBackground(); }, 1},
      // Whatever the next rung is, a new load follows.
      {"failed load", 23492,
       [this](PageServingChain& c) {
         c.startServerChain();
         ASSERT_TRUE(testing::spinUntil([&] { return probe.count(probe.urls) == 1; }));
         c.webViewDidFailProvisionalNavigation(true, probe.urls[0], "Connection reset by peer");
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(probe.mutex);
      probe.urls.clear();
      probe.files.clear();
      probe.log.clear();
    }
    auto hooks = probe.hooks();
    auto refusals = std::make_shared<std::atomic<int>>(0);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    hooks.runInBackground = [refusals, ran](std::function<void()> task) {
      if (refusals->fetch_add(1) < 2) return false;  // refused: the task is not run
      return BackgroundWorkers::shared().post([task = std::move(task), ran] {
        task();
        *ran = true;
      });
    };
    PageServingChain chain(resources->path(), *settings, loop, hooks, c.port, c.port);
    c.act(chain);
    EXPECT_TRUE(testing::spinUntil([&] { return probe.count(probe.urls) + probe.count(probe.files) >= c.loads; }, 20))
        << refusals->load() << " offers";
    EXPECT_TRUE(testing::spinUntil([&] { return ran->load(); }, 20));  // before the chain goes
    std::lock_guard<std::mutex> g(probe.mutex);
    EXPECT_EQ(std::count(probe.log.begin(), probe.log.end(), "[HTTP] 后台线程已满，稍后重试"), 1);
    EXPECT_EQ(refusals->load(), 3);
  }
}

}  // namespace
}  // namespace zq
