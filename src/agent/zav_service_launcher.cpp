#include "agent/zav_service_launcher.h"

#include "agent/loopback_ports.h"
#include "agent/zav_agent_log.h"
#include "agent/zav_launch_command.h"
#include "agent/zav_runtime_log.h"
#include "support/background_workers.h"
#include "support/environment.h"
#include "support/json.h"

#include <glib.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

// Runs the default main context (nested when called from one of its callbacks) until `seconds`
// have passed, so timers, replies and bridge messages go on being served.
void runMainContextFor(double seconds) {
  bool due = false;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::lround(seconds * 1000.0)),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &due, nullptr);
  while (!due) g_main_context_iteration(nullptr, TRUE);
}

// Waits in slices of 0.03 s while the child runs, at most `seconds`; true when it has ended.
bool waitForEnd(ZavChild& child, double seconds) {
  auto start = std::chrono::steady_clock::now();
  while (child.isRunning()) {
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= seconds) return false;
    runMainContextFor(0.03);
  }
  return true;
}

}  // namespace

ZavServiceLauncher::ZavServiceLauncher(EventLoop& loop, Reply reply, Log log, RestartTimings timings)
    : loop_(loop), reply_(std::move(reply)), log_(std::move(log)), timings_(timings), state_(std::make_shared<State>()) {
  state_->owner = this;
}

ZavServiceLauncher::~ZavServiceLauncher() {
  state_->owner = nullptr;
  closeLogHandle();
}

void ZavServiceLauncher::closeLogHandle() {
  if (zavLogHandle_ >= 0) ::close(zavLogHandle_);
  zavLogHandle_ = -1;
}

void ZavServiceLauncher::applicationWillTerminate() {
  terminating_ = true;
  closeLogHandle();
}

std::optional<int> ZavServiceLauncher::zavProcessId() const {
  if (!state_->zavProcess) return std::nullopt;
  return state_->zavProcess->pid();
}

bool ZavServiceLauncher::answeredBusy(const std::string& id) {
  // Once the quit has begun, a child started would outlive the application. A call that arrives
  // while a forced restart waits for the old child (the wait serves the main loop) must not
  // launch a second child beside the one about to start.
  if (!terminating_ && !restarting_) return false;
  reply_(id, std::nullopt, std::string(terminating_ ? kTerminatingError : kRestartingError));
  return true;
}

void ZavServiceLauncher::startZavService(const std::string& id, const Json& params) {
  if (answeredBusy(id)) return;
  auto parsed = ZavStartParams::read(params);
  if (!parsed) {
    reply_(id, std::nullopt, std::string(kParamsError));
    return;
  }
  const ZavStartParams& p = *parsed;

  if (auto own = state_->zavProcess; own && own->isRunning() && p.forceRestart) {
    stopOwnChild(own);
  }
  if (p.forceRestart) {
    launchFresh(id, p);
    return;
  }
  checkForReuse(id, p);
}

void ZavServiceLauncher::checkForReuse(const std::string& id, const ZavStartParams& params) {
  std::weak_ptr<State> weakState = state_;
  EventLoop* loop = &loop_;
  auto deadline = probeDeadlineAfter(kReuseCheckSeconds);
  bool posted = BackgroundWorkers::shared().post([weakState, loop, id, params, deadline] {
    auto url = existingZavRuntimeURL(params.logPath, deadline);
    loop->post([weakState, id, params, url] {
      auto state = weakState.lock();
      if (state && state->owner) state->owner->finishReuseCheck(id, params, url);
    });
  });
  // No worker to scan with: as if the log named no running service.
  if (!posted) finishReuseCheck(id, params, std::nullopt);
}

void ZavServiceLauncher::finishReuseCheck(const std::string& id, const ZavStartParams& params,
                                          const std::optional<std::string>& url) {
  if (answeredBusy(id)) return;
  // The own child, also one that another call launched while this one scanned.
  if (auto own = state_->zavProcess; own && own->isRunning()) {
    replyOwnChild(id, *own, url);
    return;
  }
  if (url) {
    log_("[ZAV] reuse healthy process discovered from prior App session");
    reply_(id, Json{{"started", true}, {"pidKnown", false}, {"reused", true}, {"url", *url}}, std::nullopt);
    return;
  }
  launchFresh(id, params);
}

void ZavServiceLauncher::replyOwnChild(const std::string& id, const ZavChild& child,
                                       const std::optional<std::string>& url) {
  Json data = {{"started", true}, {"pid", child.pid()}, {"pidKnown", true}, {"reused", true}};
  if (url) data["url"] = *url;
  reply_(id, data, std::nullopt);
}

void ZavServiceLauncher::stopOwnChild(const std::shared_ptr<ZavChild>& child) {
  restarting_ = true;
  child->signal(SIGTERM);
  if (!waitForEnd(*child, timings_.terminateWait)) {
    child->signal(SIGINT);
    // A child that outlives both requests would keep its port and run on beside the new one.
    if (!waitForEnd(*child, timings_.interruptWait)) {
      child->signal(SIGKILL);
      waitForEnd(*child, timings_.killWait);
    }
  }
  restarting_ = false;
  if (state_->zavProcess == child) state_->zavProcess = nullptr;
}

void ZavServiceLauncher::launchFresh(const std::string& id, const ZavStartParams& p) {
  // Also after a forced restart's wait, during which the quit may have begun.
  if (answeredBusy(id)) return;
  auto port = firstAvailableLoopbackPort(p.port, 8);
  if (!port) {
    reply_(id, std::nullopt, "端口 " + std::to_string(p.port) + " 起连续地址均被占用，无法启动 ZAV");
    return;
  }
  std::string script = zavScriptPath(p.root);
  struct stat info {};
  if (::stat(script.c_str(), &info) != 0) {
    reply_(id, std::nullopt, std::string("ZAV 内核文件不存在"));
    return;
  }
  int logFd = openZavLogForLaunch(p.logPath);
  if (logFd < 0) {
    reply_(id, std::nullopt, std::string("无法写入 ZAV 日志"));
    return;
  }

  ZavLaunchCommand command = zavLaunchCommand(p.root, *port);
  SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  ProcessEnvironment& environment = ProcessEnvironment::shared();
  request.environment = environment.snapshot(zavEnvironmentOverrides(p, environment.get("PATH")));
  request.workingDir = p.root;
  request.stdinFd = -2;
  request.stdoutFd = logFd;
  request.stderrFd = logFd;
  // Its own process group: a signal to the host's group (a terminal's Ctrl+C) leaves the service
  // running for the next run of the host, and a restart stops the whole group.
  request.newProcessGroup = true;

  std::weak_ptr<State> weakState = state_;
  int error = 0;
  auto child = ZavChild::launch(request, &error, [weakState](const std::shared_ptr<ZavChild>& ended) {
    auto state = weakState.lock();
    if (state && state->zavProcess == ended) state->zavProcess = nullptr;
  });
  if (!child) {
    ::close(logFd);
    reply_(id, std::nullopt, "ZAV 启动失败: " + std::string(std::strerror(error)));
    return;
  }
  state_->zavProcess = child;
  closeLogHandle();
  zavLogHandle_ = logFd;
  reply_(id,
         Json{{"started", true},
              {"pid", child->pid()},
              {"pidKnown", true},
              {"reused", false},
              {"port", *port},
              {"freshTokenRequired", true}},
         std::nullopt);
}

}  // namespace zq
