#include "agent/zav_child.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace zq {

std::shared_ptr<ZavChild> ZavChild::launch(const SpawnRequest& request, int* error, ExitHandler onExit) {
  SpawnRequest own = request;
  own.newProcessGroup = true;  // signals go to the group, so the service's own children stop with it
  SpawnResult spawned = spawnProcess(own);
  if (!spawned.ok()) {
    if (error) *error = spawned.error;
    return nullptr;
  }
  std::shared_ptr<ZavChild> child(new ZavChild(spawned.pid));
  child->onExit_ = std::move(onExit);
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, spawned.pid,
      [](GPid pid, gint status, gpointer data) { childEnded(pid, status, data); },
      new std::shared_ptr<ZavChild>(child),
      [](gpointer data) { delete static_cast<std::shared_ptr<ZavChild>*>(data); });
  return child;
}

void ZavChild::childEnded(int, int, void* data) {
  std::shared_ptr<ZavChild> child = *static_cast<std::shared_ptr<ZavChild>*>(data);
  child->ended_ = true;
  auto onExit = std::move(child->onExit_);
  child->onExit_ = nullptr;
  if (onExit) onExit(child);
}

bool ZavChild::isRunning() {
  if (ended_) return false;
  // Looks without reaping: the watch stays the one that collects the status.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return false;  // already reaped by the watch
  return info.si_pid == 0;
}

void ZavChild::signal(int sig) {
  // The group is the child's own (set before exec), so its id is the child's process id.
  if (isRunning()) ::kill(-pid_, sig);
}

}  // namespace zq
