#include "agent/zav_service_launcher.h"

#include "agent/loopback_ports.h"
#include "agent/zav_agent_log.h"
#include "agent/zav_launch_command.h"
#include "agent/zav_runtime_log.h"
#include "platform/event_loop.h"
#include "support/background_workers.h"
#include "support/clock.h"
#include "support/environment.h"
#include "support/json.h"
#include "support/page_replies.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zq {
namespace {

// A descriptor handed between threads: closed if nobody takes it (the launcher went meanwhile).
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

ZavServiceLauncher::ZavServiceLauncher(Services services, RestartTimings timings, double reuseCheckSeconds)
    : s_(std::move(services)),
      timings_(timings),
      reuseCheckSeconds_(reuseCheckSeconds),
      state_(std::make_shared<State>()) {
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
  if (!zavProcess_ || !zavProcess_->isRunning()) return std::nullopt;
  return zavProcess_->pid();
}

bool ZavServiceLauncher::answeredBusy(const std::string& id) {
  // Once the quit has begun, a child started would outlive the application. A call that arrives
  // while a forced restart waits for the old child must not launch a second child beside the one
  // about to start.
  if (!terminating_ && !restarting_) return false;
  s_.replies.cb(id, std::nullopt, std::string(terminating_ ? kTerminatingError : kRestartingError));
  return true;
}

void ZavServiceLauncher::startZavService(const std::string& id, const Json& params) {
  if (answeredBusy(id)) return;
  auto parsed = ZavStartParams::read(params);
  if (!parsed) {
    s_.replies.cb(id, std::nullopt, std::string(kParamsError));
    return;
  }
  start(id, *parsed);
}

void ZavServiceLauncher::start(const std::string& id, const ZavStartParams& p) {
  if (answeredBusy(id)) return;
  if (launching_) {
    launchWaiters_.push_back([id, p](ZavServiceLauncher& launcher) { launcher.start(id, p); });
    return;
  }
  // Also an own child that has ended while helpers of its group run on: they would run beside
  // the new one.
  if (auto own = zavProcess_; own && p.forceRestart && own->groupIsRunning()) {
    stopOwnChild(own, [id, p](ZavServiceLauncher& launcher) { launcher.launchFresh(id, p); });
    return;
  }
  if (p.forceRestart) {
    launchFresh(id, p);
    return;
  }
  checkForReuse(id, p);
}

void ZavServiceLauncher::checkForReuse(const std::string& id, const ZavStartParams& params) {
  std::weak_ptr<State> weakState = state_;
  EventLoop* loop = &s_.loop;
  auto deadline = deadlineAfter(reuseCheckSeconds_);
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
  if (auto own = zavProcess_; own && own->isRunning()) {
    replyOwnChild(id, *own, url);
    return;
  }
  if (url) {
    s_.log("[ZAV] reuse healthy process discovered from prior App session");
    s_.replies.cb(id, Json{{"started", true}, {"pidKnown", false}, {"reused", true}, {"url", *url}}, std::nullopt);
    return;
  }
  launchFresh(id, params);
}

void ZavServiceLauncher::replyOwnChild(const std::string& id, const ZavChild& child,
                                       const std::optional<std::string>& url) {
  Json data = {{"started", true}, {"pid", child.pid()}, {"pidKnown", true}, {"reused", true}};
  if (url) data["url"] = *url;
  s_.replies.cb(id, data, std::nullopt);
}

void ZavServiceLauncher::stopOwnChild(const std::shared_ptr<ZavChild>& child, Step then) {
  restarting_ = true;
  // A child that outlives both requests would keep its port and run on beside the new one.
  std::deque<StopSignal> signals = {{.signal = SIGTERM, .grace = timings_.terminateWait},
                                    {.signal = SIGINT, .grace = timings_.interruptWait},
                                    {.signal = SIGKILL, .grace = timings_.killWait}};
  signalUntilEnded(child, std::move(signals), [child, then = std::move(then)](ZavServiceLauncher& launcher) {
    launcher.restarting_ = false;
    if (launcher.zavProcess_ == child) launcher.zavProcess_ = nullptr;
    then(launcher);
  });
}

void ZavServiceLauncher::signalUntilEnded(const std::shared_ptr<ZavChild>& child, std::deque<StopSignal> signals,
                                          Step then) {
  StopSignal next = signals.front();
  signals.pop_front();
  child->signal(next.signal);
  std::weak_ptr<State> weakState = state_;
  child->whenEnded(s_.loop, next.grace,
                   [weakState, child, signals = std::move(signals), then = std::move(then)](bool ended) {
                     auto state = weakState.lock();
                     if (!state || !state->owner) return;
                     if (ended || signals.empty()) then(*state->owner);
                     else state->owner->signalUntilEnded(child, signals, then);
                   });
}

void ZavServiceLauncher::launchFresh(const std::string& id, const ZavStartParams& p) {
  // Also after a forced restart's wait, during which the quit may have begun.
  if (answeredBusy(id)) return;
  if (launching_) {  // a reuse check that ended while another call's launch empties the log
    launchWaiters_.push_back([id, p](ZavServiceLauncher& launcher) { launcher.start(id, p); });
    return;
  }
  auto port = firstAvailableLoopbackPort(p.port, 8);
  if (!port) {
    s_.replies.cb(id, std::nullopt, "端口 " + std::to_string(p.port) + " 起连续地址均被占用，无法启动 ZAV");
    return;
  }
  std::string script = zavScriptPath(p.root);
  struct stat info {};
  if (::stat(script.c_str(), &info) != 0) {
    s_.replies.cb(id, std::nullopt, std::string("ZAV 内核文件不存在"));
    return;
  }

  // Emptying (or replacing) a log of gigabytes holds the caller for a second or more: it happens
  // on a worker, and the child is started from the main loop once the log is empty.
  std::function<int(const std::string&)> openLog = s_.openLog ? s_.openLog : openZavLogForLaunch;
  std::weak_ptr<State> weakState = state_;
  EventLoop* loop = &s_.loop;
  launching_ = true;
  bool posted = BackgroundWorkers::shared().post([openLog, weakState, loop, id, p, port = *port] {
    auto logFd = std::make_shared<OwnedFd>(openLog(p.logPath));
    loop->post([weakState, id, p, port, logFd] {
      auto state = weakState.lock();
      if (state && state->owner) state->owner->launchWithLog(id, p, port, logFd->release());
    });
  });
  if (!posted) launchWithLog(id, p, *port, openLog(p.logPath));  // no worker: here, as a last resort
}

void ZavServiceLauncher::finishLaunch() {
  launching_ = false;
  std::vector<Step> waiting;
  waiting.swap(launchWaiters_);
  for (auto& step : waiting) step(*this);
}

void ZavServiceLauncher::launchWithLog(const std::string& id, const ZavStartParams& p, int port, int logFd) {
  // However this ends, the calls that waited for it go on afterwards.
  struct Finish {
    ZavServiceLauncher& launcher;
    ~Finish() { launcher.finishLaunch(); }
  } finish{*this};
  if (terminating_) {  // the quit began while the log was emptied
    if (logFd >= 0) ::close(logFd);
    answeredBusy(id);
    return;
  }
  if (logFd < 0) {
    s_.replies.cb(id, std::nullopt, std::string("无法写入 ZAV 日志"));
    return;
  }

  ZavLaunchCommand command = zavLaunchCommand(p.root, port);
  ProcessEnvironment& environment = ProcessEnvironment::shared();
  SpawnRequest request{
      .program = command.program,
      .args = command.args,
      .environment = environment.snapshot(zavEnvironmentOverrides(p, environment.get("PATH"))),
      .workingDir = p.root,
      .stdinFd = -2,
      .stdoutFd = logFd,
      .stderrFd = logFd,
      // Its own process group: a signal to the host's group (a terminal's Ctrl+C) leaves the
      // service running for the next run of the host, and a restart stops the whole group.
      .newProcessGroup = true,
  };

  int error = 0;
  auto child = ZavChild::launch(request, &error);
  if (!child) {
    ::close(logFd);
    s_.replies.cb(id, std::nullopt, "ZAV 启动失败: " + std::string(std::strerror(error)));
    return;
  }
  zavProcess_ = child;
  closeLogHandle();
  zavLogHandle_ = logFd;
  s_.replies.cb(id,
                Json{{"started", true},
                     {"pid", child->pid()},
                     {"pidKnown", true},
                     {"reused", false},
                     {"port", port},
                     {"freshTokenRequired", true}},
                std::nullopt);
}

}  // namespace zq
