// The agent-service child of this host. It is reaped by a GLib child watch on the default main
// context (never by a wait for any child), which also reports its end on the main thread. The
// watch keeps the object alive until then, whoever else still holds it.
#pragma once

#include "support/spawn.h"

#include <functional>
#include <memory>

namespace zq {

class ZavChild {
 public:
  using ExitHandler = std::function<void(const std::shared_ptr<ZavChild>& child)>;

  // Starts the child as the leader of a process group of its own (a signal to the host's group,
  // such as a terminal's Ctrl+C, leaves it running); nullptr with `*error` set (errno) when it cannot be started. `onExit` runs
  // once, on the main thread, after the child has ended.
  static std::shared_ptr<ZavChild> launch(const SpawnRequest& request, int* error, ExitHandler onExit);

  pid_t pid() const { return pid_; }
  // False once the child has ended, even before the watch has reported it.
  bool isRunning();
  // Sends `sig` to the child's process group (its helpers, which may hold ports, included) while
  // the child runs; nothing after it has ended.
  void signal(int sig);

 private:
  explicit ZavChild(pid_t pid) : pid_(pid) {}
  static void childEnded(int pid, int status, void* data);

  pid_t pid_;
  bool ended_ = false;
  ExitHandler onExit_;
};

}  // namespace zq
