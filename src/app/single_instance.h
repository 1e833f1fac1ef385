// One running copy per bundle identifier. Copies are found through /proc: this user's processes
// whose executable belongs to a bundle with the same identifier. Activating a copy is a request
// over a Unix socket in the runtime folder that makes it present its main window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

typedef struct _GSocketService GSocketService;

namespace zq {

struct RunningCopy {
  pid_t pid = 0;
  std::optional<std::string> bundlePath;  // resolved; absent when it cannot be told
  std::optional<double> launchTime;       // seconds since 1970
};

class SingleInstance {
 public:
  SingleInstance(std::string identifier, std::string bundlePath, std::string executablePath);
  ~SingleInstance();

  // Copies of this application run by this user, in process-id order, this process included.
  std::vector<RunningCopy> runningCopies() const;
  // Applies the rule: force-terminates copies on another path or started before the executable
  // was last replaced, and returns the copy to hand over to, if any.
  std::optional<pid_t> findCopyToActivate() const;
  // Asks that copy to present its main window; false when it could not be reached.
  bool activate(pid_t pid) const;
  // Listens for activation requests; `onActivate` runs on the main thread.
  void listen(std::function<void()> onActivate);

  static std::optional<double> processStartTime(pid_t pid);  // seconds since 1970
  std::string socketPath(pid_t pid) const;

 private:
  std::string identifier_;
  std::string bundlePath_;
  std::string executablePath_;
  GSocketService* service_ = nullptr;
  std::string listeningPath_;
  std::function<void()> onActivate_;
};

}  // namespace zq
