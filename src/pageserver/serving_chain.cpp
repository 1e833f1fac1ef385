#include "pageserver/serving_chain.h"

#include "pageserver/http_probe.h"
#include "pageserver/port_owner.h"
#include "pageserver/tiny_http_server.h"
#include "platform/event_loop.h"
#include "support/settings_store.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zq {
namespace {

constexpr const char* kServerKind = "Native";
constexpr const char* kFailureText = "页面加载异常<br><small>请点击一键诊断修复</small>";
constexpr const char* kPoolRefusedText = "[HTTP] 后台线程已满，稍后重试";
// A rung whose server still answers after a failed load gets one more load per this time: a load
// that fails again sooner moves the ladder, so a server that answers the probe but not the web
// view cannot hold the page.
constexpr auto kReloadFromLiveRungEvery = std::chrono::seconds(10);
// How soon a task the worker pool refused is offered again.
constexpr double kRefusedRetrySeconds = 0.5;

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string pageURL(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/brambix.html"; }

// How long a rung waits for the launch's clean-up of stale fallback servers. The in-process rung
// waits so that a stale server going away frees the remembered port first; a child rung so that the
// clean-up cannot end the server it starts. A clean-up stuck past this is not waited for longer.
constexpr auto kSweepWaitInProcess = std::chrono::seconds(1);
constexpr auto kSweepWaitChild = std::chrono::seconds(10);
constexpr auto kSweepWaitAtQuit = std::chrono::seconds(1);

}  // namespace

PageServingChain::PageServingChain(std::string resourceDir, SettingsStore& settings, EventLoop& loop, Hooks hooks,
                                   uint16_t firstPort, uint16_t lastPort)
    : resourceDir_(std::move(resourceDir)),
      firstPort_(firstPort),
      lastPort_(lastPort),
      settings_(settings),
      loop_(loop),
      hooks_(std::move(hooks)) {}

std::string PageServingChain::findTool(const std::string& name) {
  for (const char* folder : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
    std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string PageServingChain::fileURL(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "file://" + path;
  g_free(uri);
  return out;
}

void PageServingChain::killStaleFallbackServers(const std::function<bool(std::function<void()>)>& runInBackground) {
  std::function<void()> sweep = hooks_.sweepStaleServers;
  if (!sweep) sweep = [dir = resourceDir_] { StaleFallbackServers::sweep(dir); };
  staleServers_.start(std::move(sweep), runInBackground);
}

void PageServingChain::waitForStaleServerSweep(std::chrono::milliseconds usual) const {
  staleServers_.waitUntilSwept(hooks_.staleSweepWait.count() > 0 ? hooks_.staleSweepWait : usual);
}

void PageServingChain::startServerChainInBackground() {
  runInBackground([this] { startServerChain(); });
}

void PageServingChain::runInBackground(std::function<void()> task, bool refusedBefore) {
  if (hooks_.runInBackground(task)) return;
  if (!refusedBefore) hooks_.log(kPoolRefusedText);
  loop_.postDelayed(kRefusedRetrySeconds, [this, alive = alive_.watch(), task = std::move(task)] {
    if (alive.expired()) return;
    runInBackground(task, true);
  });
}

void PageServingChain::startServerChain() {
  if (!fileExists(entryPage())) {
    hooks_.log("[FATAL] brambix.html 不存在: " + entryPage());
    fallbackToFile();
    return;
  }
  long long saved = settings_.integer("bx_http_port").value_or(0);
  std::vector<uint16_t> candidates;
  if (saved >= firstPort_ && saved <= lastPort_) candidates.push_back(static_cast<uint16_t>(saved));
  for (uint16_t port = firstPort_; port <= lastPort_; ++port) {
    if (port != saved) candidates.push_back(port);
  }
  waitForStaleServerSweep(kSweepWaitInProcess);
  for (uint16_t port : candidates) {
    auto server = std::make_shared<TinyHTTPServer>(resourceDir_);
    if (!server->start(port)) continue;
    if (!verifyServer(port)) {
      server->stop();
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      httpServer_ = server;
      currentPort_ = port;
      fallbackLevel_ = 0;
    }
    // The load is queued first: the page is what the launch waits for, and the port's record and
    // the log line do not need to come before it.
    loadPage(pageURL(port));
    settings_.set("bx_http_port", port);
    hooks_.log(std::string("[HTTP] ") + kServerKind + "原生服务就绪 端口:" + std::to_string(port));
    return;
  }
  hooks_.log(std::string("[HTTP] ") + kServerKind + "服务失败，尝试Ruby...");
  if (tryFallbackRuby(resourceDir_)) return;
  hooks_.log("[HTTP] Ruby失败，尝试PHP...");
  if (tryFallbackPHP(resourceDir_)) return;
  hooks_.log("[HTTP] 全部失败，降级到file://");
  fallbackToFile();
}

bool PageServingChain::verifyServer(uint16_t port, const ChildProcess* child) {
  if (probeHttpStatus(port, "/brambix.html", 3.0) != 200) return false;
  // Whoever answered must be ours: a foreign program on the port must never get its page into
  // the web view that carries the bridge.
  auto inode = listeningSocketInode(port);
  if (!inode) return false;
  if (processHoldsSocketInode(::getpid(), *inode)) return true;
  return child && child->isRunning() && processHoldsSocketInode(child->pid(), *inode);
}

bool PageServingChain::tryChildServer(int level, const std::string& program,
                                      const std::function<std::vector<std::string>(uint16_t)>& args) {
  if (program.empty()) return false;
  waitForStaleServerSweep(kSweepWaitChild);
  for (uint16_t port = firstPort_; port <= lastPort_; ++port) {
    SpawnRequest request;
    request.program = program;
    request.args = args(port);
    auto child = ChildProcess::start(request);
    if (!child) continue;
    if (hooks_.awaitChildServer) hooks_.awaitChildServer(*child, port);
    else std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (verifyServer(port, child.get())) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        currentPort_ = port;
        fallbackLevel_ = level;
        fallbackServer_ = child;
      }
      hooks_.log(std::string(level == 1 ? "[HTTP] Ruby兜底 端口:" : "[HTTP] PHP兜底 端口:") + std::to_string(port));
      loadPage(pageURL(port));
      return true;
    }
    child->terminate();
  }
  return false;
}

bool PageServingChain::tryFallbackRuby(const std::string& dir) {
  std::string ruby = findTool("ruby");
  return tryChildServer(1, ruby, [&](uint16_t port) {
    return std::vector<std::string>{
        ruby, "-run", "-e", "httpd", dir, "--bind-address=127.0.0.1", "-p", std::to_string(port)};
  });
}

bool PageServingChain::tryFallbackPHP(const std::string& dir) {
  std::string php = findTool("php");
  return tryChildServer(2, php, [&](uint16_t port) {
    return std::vector<std::string>{php, "-S", "127.0.0.1:" + std::to_string(port), "-t", dir};
  });
}

void PageServingChain::fallbackToFile() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    fallbackLevel_ = 3;
  }
  hooks_.log("[HTTP] 终极兜底: file://");
  std::string path = entryPage();
  loop_.post([this, alive = alive_.watch(), path] {
    if (alive.expired()) return;
    lastLoadURL_ = fileURL(path);
    hooks_.loadFile(path, resourceDir_);
  });
}

void PageServingChain::loadPage(const std::string& url) {
  // Only addresses of the form the chain makes are loaded: http://127.0.0.1:<port>/<path>.
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return;
  auto slash = url.find('/', prefix.size());
  if (slash == std::string::npos) return;
  std::string origin = url.substr(0, slash);
  loop_.post([this, alive = alive_.watch(), url, origin] {
    if (alive.expired()) return;
    lastLoadURL_ = url;
    hooks_.loadURL(url, origin);
  });
}

void PageServingChain::webViewDidFailProvisionalNavigation(bool isMainWebView, const std::string& failingURL,
                                                           const std::string& error) {
  int level = fallbackLevel();
  hooks_.log("[WebView] 加载失败: " + error + " 当前层级:" + std::to_string(level));
  // A navigation the page started, or a load of ours that a later one superseded, says nothing
  // about the rung in use.
  if (!isMainWebView || failingURL != lastLoadURL_) return;
  switch (level) {
    case 0:
      runInBackground([this] {
        if (reloadIfStillServing(0)) return;
        if (tryFallbackRuby(resourceDir_)) return;
        if (tryFallbackPHP(resourceDir_)) return;
        fallbackToFile();
      });
      break;
    case 1:
      runInBackground([this] {
        if (reloadIfStillServing(1)) return;
        if (tryFallbackPHP(resourceDir_)) return;
        fallbackToFile();
      });
      break;
    case 2: fallbackToFile(); break;
    default: hooks_.showLoading(kFailureText); break;
  }
}

bool PageServingChain::reloadIfStillServing(int level) {
  uint16_t port;
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (fallbackLevel_ != level) return false;  // another run has moved the ladder meanwhile
    if (reloadedLevel_ == level && now - reloadedAt_ < kReloadFromLiveRungEvery) return false;
    reloadedLevel_ = level;
    reloadedAt_ = now;
    port = currentPort_;
    child = fallbackServer_;
  }
  if (!verifyServer(port, level == 0 ? nullptr : child.get())) return false;
  hooks_.log("[HTTP] 服务仍在，重新加载 端口:" + std::to_string(port));
  loadPage(pageURL(port));
  return true;
}

uint16_t PageServingChain::currentPort() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return currentPort_;
}

int PageServingChain::fallbackLevel() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return fallbackLevel_;
}

void PageServingChain::terminateFallbackServer() {
  // A launch that hands over to a running copy quits at once: its clean-up still ends first.
  waitForStaleServerSweep(kSweepWaitAtQuit);
  std::shared_ptr<ChildProcess> server;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    server = fallbackServer_;
  }
  if (server) server->terminate();
}

}  // namespace zq
