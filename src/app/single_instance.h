// One running copy per bundle identifier. Copies are found through /proc: this user's processes
// whose executable belongs to a bundle with the same identifier. Activating a copy is a request
// over a Unix socket in the runtime folder that makes it present its main window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

typedef struct _GSocketService GSocketService;

namespace zq {

struct RunningCopy {
  pid_t pid = 0;
  std::optional<std::string> bundlePath;          // resolved; absent when it cannot be told
  std::optional<double> startedSecondsAfterBoot;  // on the boot clock; absent when unknown
};

// The processes the rule looks at, and the one thing it does to them.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Copies of the application with this identifier run by this user, in process-id order, this
  // process included.
  virtual std::vector<RunningCopy> copiesOf(const std::string& identifier) const = 0;
  // Ends a copy without waiting for it.
  virtual void forceTerminate(pid_t pid) = 0;
  static ProcessTable& system();  // /proc and SIGKILL
};

// Process start times count from boot, file times from 1970. Reading both clocks now brings a
// file time onto the boot clock exactly (the kernel's boot time in /proc/stat is cut to whole
// seconds).
class LaunchClock {
 public:
  virtual ~LaunchClock() = default;
  virtual double secondsSinceBoot() const = 0;  // CLOCK_BOOTTIME, which process start times use
  virtual double wallSeconds() const = 0;       // CLOCK_REALTIME, which file times use
  static const LaunchClock& system();
};

// The decision alone: which copies to end and which one to hand over to.
class SingleInstanceRule {
 public:
  struct Decision {
    std::vector<pid_t> terminate;     // on another path, or started before the executable was replaced
    std::optional<pid_t> handOverTo;  // the first up-to-date copy on this path
  };
  // Start times are rounded down to clock ticks and file times to the file system's coarse clock:
  // a copy counts as older than its executable only when it started more than this before it.
  static constexpr double kToleranceSeconds = 1.0;

  // `executableModified` is in seconds since 1970; absent when it cannot be read.
  static Decision decide(const std::vector<RunningCopy>& copies, pid_t self, const std::string& bundlePath,
                         std::optional<double> executableModified, const LaunchClock& clock);
};

// Listens on a Unix socket for "activate\n"; `onActivate` runs on the main context. Each
// connection is read asynchronously and dropped after a short deadline, so a client that
// connects and says nothing costs the main loop nothing.
class ActivationListener {
 public:
  ActivationListener(std::string path, std::function<void()> onActivate, unsigned readDeadlineMs = kReadDeadlineMs);
  ~ActivationListener();
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;

  // Replaces whatever socket a dead process left at the path; false when it cannot listen.
  bool start();

  static constexpr unsigned kReadDeadlineMs = 2000;

 private:
  std::string path_;
  unsigned readDeadlineMs_;
  // Shared with reads still in flight, which must not call back once the listener is gone.
  std::shared_ptr<std::function<void()>> onActivate_;
  GSocketService* service_ = nullptr;
};

class SingleInstance {
 public:
  SingleInstance(std::string identifier, std::string bundlePath, std::string executablePath,
                 ProcessTable& processes = ProcessTable::system(), const LaunchClock& clock = LaunchClock::system());
  ~SingleInstance();

  // Applies the rule: force-terminates copies on another path or started before the executable
  // was last replaced (and removes their activation sockets), and returns the copy to hand over
  // to, if any.
  std::optional<pid_t> findCopyToActivate() const;
  // Asks that copy to present its main window; false when it could not be reached in time.
  bool activate(pid_t pid) const;
  // Listens for activation requests; `onActivate` runs on the main thread. Activation sockets
  // that killed copies left in the runtime folder are removed first.
  void listen(std::function<void()> onActivate);

  std::string socketPath(pid_t pid) const;

 private:
  void removeStaleSockets() const;

  std::string identifier_;
  std::string bundlePath_;
  std::string executablePath_;
  ProcessTable& processes_;
  const LaunchClock& clock_;
  std::unique_ptr<ActivationListener> listener_;
};

}  // namespace zq
