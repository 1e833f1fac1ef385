// "app.startZavService": makes the agent web service available to the page. It reuses this host's
// own running child, or a service that an earlier run left running (found through the token
// address in its log), restarts the own child on request, or launches a fresh child on the first
// free loopback port, its output going to the agent log. Main thread only.
#pragma once

#include "agent/zav_child.h"
#include "agent/zav_start_params.h"
#include "support/json.h"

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

  ZavServiceLauncher(Reply reply, Log log, RestartTimings timings);
  ZavServiceLauncher(Reply reply, Log log) : ZavServiceLauncher(std::move(reply), std::move(log), RestartTimings{}) {}
  // Closes the log handle; the child keeps running (a later run of the host finds it by its log).
  ~ZavServiceLauncher();

  // Answers exactly once, before it returns.
  void startZavService(const std::string& id, const Json& params);

  // Quit: the log handle is closed; the agent service itself is left running.
  void closeLogHandle();

  // The own child's process id while one is known (tests).
  std::optional<int> zavProcessId() const;

  static constexpr const char* kParamsError = "ZAV 启动参数不完整";
  static constexpr const char* kRestartingError = "ZAV 正在重启，请稍后再试";

 private:
  struct State {
    std::shared_ptr<ZavChild> zavProcess;  // the own child; cleared when it ends or is replaced
  };

  void stopOwnChild(const std::shared_ptr<ZavChild>& child);
  void launchFresh(const std::string& id, const ZavStartParams& params);

  Reply reply_;
  Log log_;
  RestartTimings timings_;
  std::shared_ptr<State> state_;  // the exit handlers hold it weakly
  int zavLogHandle_ = -1;
  bool restarting_ = false;
};

}  // namespace zq
