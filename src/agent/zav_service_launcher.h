// "app.startZavService": makes the agent web service available to the page. It reuses this host's
// own running child, or a service that an earlier run left running (found through the token
// address in its log), restarts the own child on request, or launches a fresh child on the first
// free loopback port, its output going to the agent log. Main thread only; the log scan and its
// port probes run on the shared background workers.
#pragma once

#include "agent/zav_child.h"
#include "agent/zav_start_params.h"
#include "platform/event_loop.h"
#include "support/json_fwd.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zq {

class ZavServiceLauncher {
 public:
  using Reply = std::function<void(const std::string& id, std::optional<Json> data, std::optional<std::string> error)>;
  using Log = std::function<void(const std::string& line)>;

  // Grace of each step of a forced restart: SIGTERM, then SIGINT, then SIGKILL.
  struct RestartTimings {
    double terminateWait = 2.0;  // for the child to end after SIGTERM
    double interruptWait = 0.5;  // after SIGINT
    double killWait = 1.0;       // after SIGKILL, for the end to be reported
  };

  // One deadline for a whole reuse check: reading the log's tail and probing its addresses,
  // newest first. A port that accepts but never answers costs at most this, all of them together.
  static constexpr double kReuseCheckSeconds = 2.0;

  // `loop` is the main thread's loop, where the results of the reuse check are answered.
  ZavServiceLauncher(EventLoop& loop, Reply reply, Log log, RestartTimings timings);
  ZavServiceLauncher(EventLoop& loop, Reply reply, Log log)
      : ZavServiceLauncher(loop, std::move(reply), std::move(log), RestartTimings{}) {}
  // Closes the log handle; the child keeps running (a later run of the host finds it by its log).
  ~ZavServiceLauncher();

  // Answers exactly once: at once for a refused call, a forced restart or a launch; later, from
  // the main loop, when the agent log has to be scanned first.
  void startZavService(const std::string& id, const Json& params);

  // Quit: the log handle is closed; the agent service itself is left running.
  void closeLogHandle();
  // The application is quitting: the log handle is closed, and from now on nothing is launched
  // (a call waiting for a forced restart or a reuse check answers kTerminatingError).
  void applicationWillTerminate();

  // The own child's process id while one is known (tests).
  std::optional<int> zavProcessId() const;

  static constexpr const char* kParamsError = "ZAV 启动参数不完整";
  static constexpr const char* kRestartingError = "ZAV 正在重启，请稍后再试";
  static constexpr const char* kTerminatingError = "应用正在退出，未启动 ZAV";

 private:
  struct State {
    std::shared_ptr<ZavChild> zavProcess;  // the own child; cleared when it ends or is replaced
    ZavServiceLauncher* owner = nullptr;   // cleared when the launcher goes
  };

  // Answers kTerminatingError or kRestartingError when no launch may start now.
  bool answeredBusy(const std::string& id);
  void stopOwnChild(const std::shared_ptr<ZavChild>& child);
  // Scans the log off the main thread, then answers from the main loop.
  void checkForReuse(const std::string& id, const ZavStartParams& params);
  void finishReuseCheck(const std::string& id, const ZavStartParams& params, const std::optional<std::string>& url);
  void replyOwnChild(const std::string& id, const ZavChild& child, const std::optional<std::string>& url);
  void launchFresh(const std::string& id, const ZavStartParams& params);

  EventLoop& loop_;
  Reply reply_;
  Log log_;
  RestartTimings timings_;
  std::shared_ptr<State> state_;  // the exit handlers hold it weakly
  int zavLogHandle_ = -1;
  bool restarting_ = false;
  bool terminating_ = false;
};

}  // namespace zq
