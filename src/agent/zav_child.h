// The agent-service child of this host. It is a ChildProcess, so a waiter on the background
// workers reaps it whoever holds the object; a restart waits for its end through the main loop
// and signals its whole process group.
#pragma once

#include "support/child_process.h"

#include <functional>
#include <memory>

namespace zq {

class EventLoop;

class ZavChild {
 public:
  // Starts the child as the leader of a process group of its own (a signal to the host's group,
  // such as a terminal's Ctrl+C, leaves it running); nullptr with `*error` set (errno) when it
  // cannot be started.
  static std::shared_ptr<ZavChild> launch(const SpawnRequest& request, int* error);

  pid_t pid() const { return process_->pid(); }
  // False once the child has ended.
  bool isRunning() const { return process_->isRunning(); }
  // Sends `sig` to the child's process group (its helpers, which may hold ports, included) while
  // the child runs; nothing after it has ended.
  void signal(int sig);
  // Tells `done`, on `loop`, whether the child ended within `seconds`; the main thread stays free
  // meanwhile.
  void whenEnded(EventLoop& loop, double seconds, std::function<void(bool ended)> done);

 private:
  explicit ZavChild(std::shared_ptr<ChildProcess> process) : process_(std::move(process)) {}

  std::shared_ptr<ChildProcess> process_;
};

}  // namespace zq
