// Ends the fallback page servers that earlier runs may have left behind, read natively from /proc:
//  - Python "http.server 8899" processes with a TCP socket on port 8899 whose working folder begins
//    with the resource folder;
//  - processes whose full command line matches the extended regular expression "run -e httpd "
//    followed by the resource folder (Ruby's server of the serving chain);
//  - processes whose full command line matches "php -S 127.0.0.1:89" (PHP's built-in servers).
// Each gets SIGTERM. The launch runs the sweep in the background, so the window never waits for
// it; the serving chain waits for it before it starts a server the sweep could end or be kept off
// a port by.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zq {

class StaleFallbackServers {
 public:
  static constexpr uint16_t kPythonServerPort = 8899;
  // How long ending waits for the servers to go.
  static constexpr std::chrono::milliseconds kExitWait{500};

  // Starts `sweep` on a background task (`runInBackground` returns false when it cannot take one:
  // the sweep then runs here). Once per object; later calls do nothing.
  void start(std::function<void()> sweep, const std::function<bool(std::function<void()>)>& runInBackground);
  // Waits until the sweep has ended, at most `timeout`; true when it has ended or never started.
  bool waitUntilSwept(std::chrono::milliseconds timeout) const;
  // Threads waiting in waitUntilSwept() now.
  size_t waiting() const;

  // The sweep: endProcesses(processesToEnd(resourceDir)).
  static void sweep(const std::string& resourceDir);
  // The processes the sweep ends; this process is never among them.
  static std::vector<pid_t> processesToEnd(const std::string& resourceDir, uint16_t pythonPort = kPythonServerPort);
  // SIGTERM to each, then a wait of at most `wait` for them to be gone (or zombies), so that their
  // ports are free again when the serving chain binds.
  static void endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds wait = kExitWait);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    bool started = false;
    bool done = false;
    size_t waiting = 0;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zq
