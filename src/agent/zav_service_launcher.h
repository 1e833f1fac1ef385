// "app.startZavService": makes the agent web service available to the page. It reuses this host's
// own running child, or a service that an earlier run left running (found through the token
// address in its log), restarts the own child on request, or launches a fresh child on the first
// free loopback port, its output going to the agent log. Main thread only; the log scan, its port
// probes, the emptying of the log and the waits of a forced restart run on the shared background
// workers, so the main loop goes on serving meanwhile.
#pragma once

#include "agent/zav_child.h"
#include "agent/zav_start_params.h"
#include "platform/event_loop.h"
#include "support/json_fwd.h"
#include "support/logger.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zq {

class EventLoop;
class PageReplies;

class ZavServiceLauncher {
 public:
  struct Services {
    EventLoop& loop;  // the main thread's loop, where the reuse check and a restart's waits answer
    PageReplies& replies;
    Logger log;
    // Opens and empties the agent log for a launch (a descriptor, or -1); openZavLogForLaunch
    // when empty. Tests hold it to see what waits for it.
    std::function<int(const std::string& path)> openLog;
  };

  // Grace of each step of a forced restart: SIGTERM, then SIGINT, then SIGKILL.
  struct RestartTimings {
    double terminateWait = 2.0;  // for the child to end after SIGTERM
    double interruptWait = 0.5;  // after SIGINT
    double killWait = 1.0;       // after SIGKILL, for the end to be reported
  };

  // One deadline for a whole reuse check: reading the log's tail and probing its addresses,
  // newest first. A port that accepts but never answers costs at most this, all of them together.
  static constexpr double kReuseCheckSeconds = 2.0;

  // `reuseCheckSeconds` other than kReuseCheckSeconds only in tests.
  ZavServiceLauncher(Services services, RestartTimings timings, double reuseCheckSeconds = kReuseCheckSeconds);
  explicit ZavServiceLauncher(Services services) : ZavServiceLauncher(std::move(services), RestartTimings{}) {}
  // Closes the log handle; the child keeps running (a later run of the host finds it by its log).
  ~ZavServiceLauncher();

  // Answers exactly once: at once for a refused call; later, from the main loop, when the agent
  // log has to be scanned or emptied first or a forced restart waits for the old child to end.
  void startZavService(const std::string& id, const Json& params);

  // Quit: the log handle is closed; the agent service itself is left running.
  void closeLogHandle();
  // The application is quitting: the log handle is closed, and from now on nothing is launched
  // (a call waiting for a forced restart or a reuse check answers kTerminatingError).
  void applicationWillTerminate();

  // The own child's process id while it runs (tests).
  std::optional<int> zavProcessId() const;

  static constexpr const char* kParamsError = "ZAV 启动参数不完整";
  static constexpr const char* kRestartingError = "ZAV 正在重启，请稍后再试";
  static constexpr const char* kTerminatingError = "应用正在退出，未启动 ZAV";

 private:
  // How work that answers later finds the launcher: it holds this weakly.
  struct State {
    ZavServiceLauncher* owner = nullptr;  // cleared when the launcher goes
  };
  // The next step of a forced restart; runs only while the launcher lives.
  using Step = std::function<void(ZavServiceLauncher& launcher)>;
  // One signal to the child's group and how long the child then has to end.
  struct StopSignal {
    int signal;
    double grace;
  };

  // Answers kTerminatingError or kRestartingError when no launch may start now.
  bool answeredBusy(const std::string& id);
  // SIGTERM, SIGINT, then SIGKILL, each sent only when the child outlived the grace of the one
  // before; then `then`, with no launch refused for the restart any more.
  void stopOwnChild(const std::shared_ptr<ZavChild>& child, Step then);
  void signalUntilEnded(const std::shared_ptr<ZavChild>& child, std::deque<StopSignal> signals, Step then);
  void start(const std::string& id, const ZavStartParams& params);
  // Scans the log off the main thread, then answers from the main loop.
  void checkForReuse(const std::string& id, const ZavStartParams& params);
  void finishReuseCheck(const std::string& id, const ZavStartParams& params, const std::optional<std::string>& url);
  void replyOwnChild(const std::string& id, const ZavChild& child, const std::optional<std::string>& url);
  // Port and script checks, then the log is opened and emptied off the main thread (a large log
  // takes long), then launchWithLog.
  void launchFresh(const std::string& id, const ZavStartParams& params);
  // Starts the child with `logFd` (-1: the log could not be opened) as its output.
  void launchWithLog(const std::string& id, const ZavStartParams& params, int port, int logFd);
  // A launch has ended (started or failed): the calls that came meanwhile go on.
  void finishLaunch();

  Services s_;
  RestartTimings timings_;
  double reuseCheckSeconds_;
  std::shared_ptr<ZavChild> zavProcess_;  // the own child, running or ended; cleared by a restart
  std::shared_ptr<State> state_;
  int zavLogHandle_ = -1;
  bool restarting_ = false;
  // The log of a launch is being emptied; calls that come meanwhile wait in launchWaiters_, and
  // go on (reusing the new child, say) once it has started.
  bool launching_ = false;
  std::vector<Step> launchWaiters_;
  bool terminating_ = false;
};

}  // namespace zq
