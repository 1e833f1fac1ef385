#include "agent/zav_child.h"

#include "platform/event_loop.h"
#include "support/background_workers.h"

#include <csignal>

namespace zq {

std::shared_ptr<ZavChild> ZavChild::launch(const SpawnRequest& request, int* error) {
  SpawnRequest own = request;
  own.newProcessGroup = true;  // signals go to the group, so the service's own children stop with it
  auto process = ChildProcess::start(own, error);
  if (!process) return nullptr;
  return std::shared_ptr<ZavChild>(new ZavChild(std::move(process)));
}

void ZavChild::signal(int sig) {
  // The group is the child's own (set before exec), so its id is the child's process id; a group
  // keeps its id reserved while any member lives.
  if (isRunning()) ::kill(-pid(), sig);
}

void ZavChild::whenEnded(EventLoop& loop, double seconds, std::function<void(bool ended)> done) {
  std::shared_ptr<ChildProcess> process = process_;
  bool posted = BackgroundWorkers::shared().post(
      [process, loop = &loop, seconds, done]() mutable {
        bool ended = process->waitForExit(seconds);
        loop->post([done = std::move(done), ended] { done(ended); });
      },
      BackgroundWorkers::Kind::Long);
  // No worker to wait on: the whole grace passes, then the child is looked at once.
  if (!posted) loop.postDelayed(seconds, [process, done = std::move(done)] { done(!process->isRunning()); });
}

}  // namespace zq
