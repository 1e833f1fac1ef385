// Gets the host page into the main web view over loopback HTTP and keeps the application usable
// when that fails: a ladder of four rungs (0 in-process server, 1 Ruby's server, 2 PHP's server,
// 3 the file URL). The chain's start and the fallback attempts block a background thread; loads
// happen on the main thread.
#pragma once

#include "pageserver/stale_fallback_servers.h"
#include "support/child_process.h"
#include "support/lifetime_token.h"
#include "support/logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zq {

class EventLoop;
class SettingsStore;
class TinyHTTPServer;

class PageServingChain {
 public:
  struct Hooks {
    // Main thread: load an address into the main web view, allowing `origin` to use the bridge.
    std::function<void(const std::string& url, const std::string& origin)> loadURL;
    // Main thread: load a local file, granting read access to its folder.
    std::function<void(const std::string& path, const std::string& folder)> loadFile;
    // Main thread: the loading page with a message.
    std::function<void(const std::string& message)> showLoading;
    Logger log;
    // Runs a task on a background thread; false when the pool refused it (it is then not run).
    std::function<bool(std::function<void()>)> runInBackground;
    // The clean-up of stale fallback servers; empty: StaleFallbackServers::sweep of the folder.
    std::function<void()> sweepStaleServers;
    // How long a rung (or the quit) waits for that clean-up at most; zero: the usual bounds.
    std::chrono::milliseconds staleSweepWait{0};
    // Between the start of a Ruby or PHP server and its probe; empty: half a second.
    std::function<void(const ChildProcess& child, uint16_t port)> awaitChildServer{};
  };

  static constexpr uint16_t kFirstPort = 8898;
  static constexpr uint16_t kLastPort = 8907;

  // The ports are always 8898 to 8907; tests pass a range of their own.
  PageServingChain(std::string resourceDir, SettingsStore& settings, EventLoop& loop, Hooks hooks,
                   uint16_t firstPort = kFirstPort, uint16_t lastPort = kLastPort);

  // Launch: ends the fallback servers earlier runs left behind, on a background task. The rungs
  // wait for it before they start a server; nothing else does.
  void killStaleFallbackServers(const std::function<bool(std::function<void()>)>& runInBackground);
  void startServerChain();
  // Main thread: startServerChain() on a background task; the launch does not wait for it.
  void startServerChainInBackground();
  // True when GET /brambix.html answers 200 within 3 s from a server that is ours: this process,
  // or `child` while it is alive.
  bool verifyServer(uint16_t port, const ChildProcess* child = nullptr);
  bool tryFallbackRuby(const std::string& dir);
  bool tryFallbackPHP(const std::string& dir);
  void fallbackToFile();
  void loadPage(const std::string& url);
  // Main thread. Every failure is logged; only a failure of the load that the chain last started
  // moves the ladder.
  void webViewDidFailProvisionalNavigation(bool isMainWebView, const std::string& failingURL, const std::string& error);

  uint16_t currentPort() const;
  int fallbackLevel() const;
  // Quit: ends the recorded Ruby or PHP server, once the launch's clean-up has ended.
  void terminateFallbackServer();
  // Threads waiting for the launch's clean-up now.
  size_t waitingForStaleServerSweep() const { return staleServers_.waiting(); }

  // Where a tool lives among the standard folders; "" when it is in none.
  static std::string findTool(const std::string& name);
  static std::string fileURL(const std::string& path);

 private:
  // Main thread: runs `task` on a background thread. A refusal of the pool is logged and the task
  // offered again shortly after from the main loop, until it is taken: the page depends on it.
  void runInBackground(std::function<void()> task, bool refusedBefore = false);
  // Background: true when the rung at `level` still serves the page and it is loaded once more
  // instead of moving the ladder.
  bool reloadIfStillServing(int level);
  bool tryChildServer(int level, const std::string& program,
                      const std::function<std::vector<std::string>(uint16_t)>& args);
  std::string entryPage() const { return resourceDir_ + "/brambix.html"; }
  // Waits for the launch's clean-up, at most `usual` unless the hooks set a bound of their own.
  void waitForStaleServerSweep(std::chrono::milliseconds usual) const;

  std::string resourceDir_;
  uint16_t firstPort_;
  uint16_t lastPort_;
  SettingsStore& settings_;
  EventLoop& loop_;
  Hooks hooks_;

  mutable std::mutex mutex_;  // guards the four page-serving fields and the last load
  std::shared_ptr<TinyHTTPServer> httpServer_;
  uint16_t currentPort_ = 0;
  int fallbackLevel_ = 0;
  std::shared_ptr<ChildProcess> fallbackServer_;
  // The last reload from a rung that was still serving after a failed load.
  int reloadedLevel_ = -1;
  std::chrono::steady_clock::time_point reloadedAt_;
  std::string lastLoadURL_;  // main thread only
  StaleFallbackServers staleServers_;
  // Loads queued on the main loop may run after the chain is gone (it is destroyed on the main
  // thread): they hold this weakly and do nothing once it has expired.
  LifetimeToken alive_;
};

}  // namespace zq
