#include "agent/zav_child.h"

#include "capabilities/shell/process_group_registry.h"
#include "platform/event_loop.h"
#include "support/background_workers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace zq {

std::shared_ptr<ZavChild> ZavChild::launch(const SpawnRequest& request, int* error) {
  SpawnRequest own = request;
  own.newProcessGroup = true;  // signals go to the group, so the service's own children stop with it
  auto process = ChildProcess::start(own, error);
  if (!process) return nullptr;
  return std::shared_ptr<ZavChild>(new ZavChild(std::move(process)));
}

namespace {

// How often a restart looks whether the helpers of an ended child have ended too.
constexpr auto kGroupPollInterval = std::chrono::milliseconds(20);

// The group is the child's own (set before exec), so its id is the child's process id. Once the
// child is reaped, that number is free for a new process only when the group has no member left
// (a group keeps its id reserved while any member lives): a process holding the number means the
// group is gone, and its id may name that process's group.
bool groupIdIsOurs(const ChildProcess& process) {
  if (process.isRunning()) return true;
  return ::kill(process.pid(), 0) != 0 && errno == ESRCH;
}

bool groupLives(const ChildProcess& process) {
  if (process.isRunning()) return true;
  if (!groupIdIsOurs(process) || ::kill(-process.pid(), 0) != 0) return false;
  return ProcessGroupRegistry::groupHasLivingMember(process.pid());  // members that are not zombies
}

}  // namespace

bool ZavChild::groupIsRunning() const { return groupLives(*process_); }

void ZavChild::signal(int sig) {
  if (groupIdIsOurs(*process_)) ::kill(-pid(), sig);
}

void ZavChild::whenEnded(EventLoop& loop, double seconds, std::function<void(bool ended)> done) {
  std::shared_ptr<ChildProcess> process = process_;
  bool posted = BackgroundWorkers::shared().post(
      [process, loop = &loop, seconds, done]() mutable {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        bool ended = process->waitForExit(seconds);
        // The child's helpers are not its children: their end can only be looked for.
        while (ended && groupLives(*process)) {
          if (std::chrono::steady_clock::now() >= deadline) {
            ended = false;
            break;
          }
          std::this_thread::sleep_for(kGroupPollInterval);
        }
        loop->post([done = std::move(done), ended] { done(ended); });
      },
      BackgroundWorkers::Kind::Long);
  // No worker to wait on: the whole grace passes, then the group is looked at once.
  if (!posted) loop.postDelayed(seconds, [process, done = std::move(done)] { done(!groupLives(*process)); });
}

}  // namespace zq
