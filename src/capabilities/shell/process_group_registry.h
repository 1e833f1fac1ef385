// The process groups that shell.run started and that may still have members, so that they can be
// killed on demand, at quit, and (for groups a crashed run left behind) at the next launch. The
// table lives in memory under one lock; one writer task mirrors its latest state to
// "bg_groups.json" in the data folder after every change, outside that lock, coalescing bursts.
//
// Each file entry also records the boot it was made in, the start time of the group's leader and
// its owner (the pid and start time of the host that registered it). Several copies of the host
// may share the data folder: each rewrites only its own entries, and a launch leaves alone the
// entries of an owner that still runs, so one copy never kills or forgets another's groups.
//
// A group id stays ours only while its leader is unreaped: the caller that started the leader keeps
// it a zombie until it has untracked the group, and untracking waits for a kill-all that is still
// signalling it. So no signal sent from here can reach a group that reused the number.
#pragma once

#include "support/clock.h"
#include "support/json_fwd.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zq {

class BackgroundWorkers;

// The host process that registers groups: pid and start time (clock ticks since boot).
struct RegistryOwner {
  pid_t pid = 0;
  unsigned long long start = 0;
  static RegistryOwner self();
};

struct ProcessGroupRegistryOptions {
  // Writes the whole registry file; default: an atomic replace, mode 0600.
  std::function<bool(const std::string& path, const std::string& bytes)> writeFile;
  std::optional<RegistryOwner> owner;    // default: this process
  BackgroundWorkers* workers = nullptr;  // runs the writer; default: the host's shared workers
};

class ProcessGroupRegistry {
 public:
  // kill(2)-like: the target as kill takes it (negative for a group), the signal; 0 or -1.
  using SignalSender = std::function<int(pid_t target, int signal)>;

  explicit ProcessGroupRegistry(std::string dataFolder, const Clock& clock = Clock::system(),
                                SignalSender sendSignal = {}, ProcessGroupRegistryOptions options = {});
  // Waits for a write still in progress.
  ~ProcessGroupRegistry();
  ProcessGroupRegistry(const ProcessGroupRegistry&) = delete;
  ProcessGroupRegistry& operator=(const ProcessGroupRegistry&) = delete;

  // The registry file: the data folder + "/bg_groups.json".
  std::string bgRegistryPath() const;

  // Asked by a run before it spawns: false once the quit has begun (the run must not start).
  // Otherwise the start counts as under way until endStart(), which the run calls once it has
  // registered its group or failed to spawn; the quit waits for starts under way.
  bool beginStart();
  void endStart();
  // Registers the group with the current time; the command text is not stored. A group
  // registered after the quit has taken the table is not registered but killed at once.
  void trackGroup(pid_t pgid, const std::string& command);
  // Removes the group (if registered) and has the file rewritten either way. Waits while a kill-all
  // is still signalling the group, so the caller may reap the leader once this returns.
  void untrackGroup(pid_t pgid);
  // True when the group still had living members and has been signalled: SIGTERM, then SIGKILL
  // when some are left after about 0.4 s. Blocks the calling thread meanwhile; takes no lock. The
  // caller keeps the leader unreaped.
  bool reapGroupIfAlive(pid_t pgid);
  // One signal to the whole group (ids 0 and 1 are never signalled). The caller keeps the leader
  // unreaped.
  void signalGroup(pid_t pgid, int signal);
  // SIGTERM to every registered group, 0.5 s later SIGKILL; empties the table, then waits until the
  // file holds the final state: this process's entries removed, the file deleted when no other
  // copy's entries remain. Always lasts about 0.5 s. A process that never registered a group leaves
  // the file alone.
  void killAllTrackedGroups();
  // The quit's kill-all: from its start no run may start (beginStart answers false); it waits up to
  // kQuitStartWaitSeconds for starts under way to register, then kills every group as
  // killAllTrackedGroups does. The file is not written again afterwards, so it stays deleted.
  void killAllTrackedGroupsAtQuit();
  bool quitting() const;
  // Kills the groups a file left by an earlier run lists (registered under 24 h ago, in this boot,
  // still led by, or holding, a process no older than the recorded leader, and whose owner no
  // longer runs); keeps the entries of owners that still run and deletes the file when none are
  // left. A malformed file is left in place.
  void reapStaleGroupsOnLaunch();
  // Waits until the file holds the latest table.
  void flush();

  std::vector<pid_t> trackedGroups() const;

  // Facts from /proc, public for tests and callers that record groups themselves.
  static std::string currentBootId();                                    // "" when unknown
  static std::optional<unsigned long long> processStartTime(pid_t pid);  // clock ticks since boot
  // True when a process that is not a zombie belongs to the group (zombies cannot be killed and a
  // container's init may never reap them).
  static bool groupHasLivingMember(pid_t pgid);
  // The same for a group whose leader this process started no more than `sinceSeconds` ago and
  // keeps unreaped: its members can only hold pids handed out since, so only those are looked at
  // when there are few of them.
  static bool groupHasLivingMemberSince(pid_t pgid, double sinceSeconds);

  static constexpr double kReapGraceSeconds = 0.4;
  static constexpr double kKillAllGraceSeconds = 0.5;
  static constexpr double kStaleAfterSeconds = 86400.0;
  static constexpr double kWriteCoalesceSeconds = 0.02;
  // How long the quit waits for starts already spawning to register their groups.
  static constexpr double kQuitStartWaitSeconds = 3.0;

 private:
  struct Entry {
    double at = 0;         // wall-clock seconds since 1970
    double trackedAt = 0;  // steady-clock seconds
    std::optional<unsigned long long> leaderStart;
  };

  // Asks the writer for the current table; the caller holds bgGroupsLock. False when the writer
  // must be run by the caller (no worker was available) once it has released the lock.
  bool persistGroupsLocked(const std::optional<std::string>& cmd);
  // Writes until the file holds the latest table; `pause` first when it runs as its own task.
  void runWriter(bool pause);
  void writeFile(const std::map<pid_t, Entry>& table, bool deleteWhenEmpty);
  bool ownedByUs(const Json& item) const;
  bool ownerStillRuns(const Json& item) const;
  bool groupAlive(pid_t pgid) const;
  bool staleEntryStillOurs(pid_t pgid, unsigned long long leaderStart) const;

  std::string dataFolder_;
  const Clock& clock_;
  SignalSender sendSignal_;
  ProcessGroupRegistryOptions options_;
  RegistryOwner owner_;
  std::string bootId_;

  mutable std::mutex bgGroupsLock;
  std::condition_variable changed_;  // a write finished, a kill-all released its groups, a start ended
  std::map<pid_t, Entry> bgGroups;
  std::map<pid_t, int> signalling_;  // groups a kill-all is still signalling
  bool registeredGroups_ = false;
  bool quitting_ = false;
  bool quitTookTable_ = false;  // the quit has taken the table: later groups are killed at once
  int startsUnderWay_ = 0;
  unsigned long version_ = 0;  // bumped by every change of the table
  unsigned long writtenVersion_ = 0;
  bool writerActive_ = false;
  bool deleteWhenEmpty_ = false;  // set by a kill-all, taken by the next write

  // Only the writer touches these.
  std::optional<std::string> lastOwnEntries_;  // what the file last got of ours
};

}  // namespace zq
