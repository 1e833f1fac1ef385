// The agent-service child of this host. It is a ChildProcess, so a waiter on the background
// workers reaps it whoever holds the object; a restart signals its whole process group and waits,
// through the main loop, for the group's end.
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
  // Whether the child or any other process of its group still lives (zombies do not count).
  bool groupIsRunning() const;
  // Sends `sig` to the child's process group (its helpers, which may hold ports, included), also
  // once the child itself has ended while helpers of its group live on; nothing once the group's
  // id may belong to another group.
  void signal(int sig);
  // Tells `done`, on `loop`, whether the child and every other process of its group ended within
  // `seconds`; the main thread stays free meanwhile.
  void whenEnded(EventLoop& loop, double seconds, std::function<void(bool ended)> done);

 private:
  explicit ZavChild(std::shared_ptr<ChildProcess> process) : process_(std::move(process)) {}

  std::shared_ptr<ChildProcess> process_;
};

}  // namespace zq
