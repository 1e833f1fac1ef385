// The process groups that shell.run started and that may still have members, so that they can be
// killed on demand, at quit, and (for groups a crashed run left behind) at the next launch. The
// table lives in memory under one lock and is mirrored after every change to "bg_groups.json" in
// the data folder.
//
// Each file entry also records the boot it was made in and the start time of the group's leader, so
// that a launch after a reboot or after the id was reused never signals an unrelated program.
#pragma once

#include "support/clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zq {

class ProcessGroupRegistry {
 public:
  // kill(2)-like: the target as kill takes it (negative for a group), the signal; 0 or -1.
  using SignalSender = std::function<int(pid_t target, int signal)>;

  explicit ProcessGroupRegistry(std::string dataFolder, const Clock& clock = Clock::system(),
                                SignalSender sendSignal = {});

  // The registry file: the data folder + "/bg_groups.json".
  std::string bgRegistryPath() const;

  // Registers the group with the current time; the command text is not stored.
  void trackGroup(pid_t pgid, const std::string& command);
  // Removes the group (if registered) and rewrites the file either way.
  void untrackGroup(pid_t pgid);
  // True when the group still had living members and has been signalled: SIGTERM, then SIGKILL
  // when some are left after about 0.4 s. Blocks the calling thread meanwhile; takes no lock.
  bool reapGroupIfAlive(pid_t pgid);
  // SIGTERM to every registered group, 0.5 s later SIGKILL; empties the table. Always lasts about
  // 0.5 s. Deletes the file only when this process has registered groups itself, so that a second
  // copy quitting at launch never deletes the running copy's registry.
  void killAllTrackedGroups();
  // Kills the groups a file left by an earlier run lists (registered under 24 h ago, in this boot,
  // and still led by, or holding, a process no older than the recorded leader), then deletes the
  // file. A malformed file is left in place.
  void reapStaleGroupsOnLaunch();

  std::vector<pid_t> trackedGroups() const;

  // Facts from /proc, public for tests and callers that record groups themselves.
  static std::string currentBootId();                               // "" when unknown
  static std::optional<unsigned long long> processStartTime(pid_t pid);  // clock ticks since boot
  // True when a process that is not a zombie belongs to the group (zombies cannot be killed and a
  // container's init may never reap them).
  static bool groupHasLivingMember(pid_t pgid);

  static constexpr double kReapGraceSeconds = 0.4;
  static constexpr double kKillAllGraceSeconds = 0.5;
  static constexpr double kStaleAfterSeconds = 86400.0;

 private:
  struct Entry {
    double at = 0;                          // wall-clock seconds since 1970
    std::optional<unsigned long long> leaderStart;
  };

  // The caller holds bgGroupsLock. The command text is accepted and ignored.
  void persistGroupsLocked(const std::optional<std::string>& cmd);
  bool groupAlive(pid_t pgid) const;
  bool staleEntryStillOurs(pid_t pgid, unsigned long long leaderStart) const;

  std::string dataFolder_;
  const Clock& clock_;
  SignalSender sendSignal_;
  std::string bootId_;

  mutable std::mutex bgGroupsLock;
  std::map<pid_t, Entry> bgGroups;
  bool registeredGroups_ = false;  // guarded by bgGroupsLock
};

}  // namespace zq
