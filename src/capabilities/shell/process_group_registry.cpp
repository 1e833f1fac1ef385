#include "capabilities/shell/process_group_registry.h"

#include "support/atomic_file.h"
#include "support/background_workers.h"
#include "support/clock.h"
#include "support/json.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t pgrp = 0;
  unsigned long long startTime = 0;
};

// Reads /proc/<pid>/stat. The command name may hold blanks and parentheses, so the fields are
// counted from the last ')'.
std::optional<ProcStat> readProcStat(pid_t pid) {
  std::string text;
  if (!readWholeFile("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;  // fields[0] is the state (field 3 of the file)
  size_t pos = close + 1;
  while (pos < text.size() && fields.size() < 20) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcStat stat;
  stat.pid = pid;
  stat.state = fields[0][0];
  char* endPtr = nullptr;
  long pgrp = std::strtol(fields[2].c_str(), &endPtr, 10);
  if (*endPtr != '\0') return std::nullopt;
  stat.pgrp = static_cast<pid_t>(pgrp);
  unsigned long long start = std::strtoull(fields[19].c_str(), &endPtr, 10);
  if (*endPtr != '\0') return std::nullopt;
  stat.startTime = start;
  return stat;
}

// Every process of the group, zombies included. Empty when /proc cannot be read.
std::optional<std::vector<ProcStat>> groupMembers(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return std::nullopt;
  std::vector<ProcStat> members;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // getpgid is far cheaper than reading the stat file, which only members need.
    if (::getpgid(static_cast<pid_t>(pid)) != pgid) continue;
    auto stat = readProcStat(static_cast<pid_t>(pid));
    if (stat && stat->pgrp == pgid) members.push_back(*stat);
  }
  ::closedir(dir);
  return members;
}

bool isZombie(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

std::optional<long> readNumberFile(const char* path) {
  std::string text;
  if (!readWholeFile(path, text)) return std::nullopt;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || value < 0) return std::nullopt;
  return value;
}

// Members of a group forked after its leader hold pids handed out since the leader's: those from
// the leader's up to the last one handed out, cyclically. Absent when they cannot be told or are
// too many to look at one by one.
std::optional<std::vector<pid_t>> pidsHandedOutSince(pid_t leader) {
  static const std::optional<long> pidMax = readNumberFile("/proc/sys/kernel/pid_max");
  constexpr long kMaxCandidates = 1024;
  auto last = readNumberFile("/proc/sys/kernel/ns_last_pid");
  if (!pidMax || !last || *last >= *pidMax || leader >= *pidMax) return std::nullopt;
  long count = *last >= leader ? *last - leader : (*pidMax - 1 - leader) + *last;
  if (count > kMaxCandidates) return std::nullopt;
  std::vector<pid_t> pids;
  pids.reserve(static_cast<size_t>(count));
  for (long pid = leader + 1, n = 0; n < count; ++n, ++pid) {
    if (pid >= *pidMax) pid = 1;
    pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// An exclusive lock on the data folder for reading and rewriting the registry file, shared by every
// copy of the host; waits a bounded time for another copy's write, then goes on without it.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Group ids that may be signalled at all: kill(-1) would reach every process of the user and
// kill(0) the host's own group.
bool signallableGroup(pid_t pgid) { return pgid > 1; }

std::optional<long long> integralNumber(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto v = value.get<unsigned long long>();
      if (v > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
      return static_cast<long long>(v);
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15) return static_cast<long long>(v);
  }
  return std::nullopt;
}

// The owner an entry records, when it records one in full.
std::optional<RegistryOwner> recordedOwner(const Json& item) {
  auto owner = item.find("owner");
  auto start = item.find("ownerStart");
  if (owner == item.end() || start == item.end()) return std::nullopt;
  auto pid = integralNumber(*owner);
  auto ticks = integralNumber(*start);
  if (!pid || !ticks || *pid <= 0 || *pid > INT32_MAX || *ticks < 0) return std::nullopt;
  return RegistryOwner{static_cast<pid_t>(*pid), static_cast<unsigned long long>(*ticks)};
}

}  // namespace

RegistryOwner RegistryOwner::self() {
  static const RegistryOwner owner = [] {
    RegistryOwner o;
    o.pid = ::getpid();
    o.start = ProcessGroupRegistry::processStartTime(o.pid).value_or(0);
    return o;
  }();
  return owner;
}

ProcessGroupRegistry::ProcessGroupRegistry(std::string dataFolder, const Clock& clock, SignalSender sendSignal,
                                           ProcessGroupRegistryOptions options)
    : dataFolder_(std::move(dataFolder)),
      clock_(clock),
      sendSignal_(sendSignal ? std::move(sendSignal)
                             : SignalSender([](pid_t target, int signal) { return ::kill(target, signal); })),
      options_(std::move(options)),
      owner_(options_.owner.value_or(RegistryOwner::self())),
      bootId_(currentBootId()) {
  if (!options_.writeFile) {
    options_.writeFile = [](const std::string& path, const std::string& bytes) {
      return writeFileAtomically(path, bytes, 0600);
    };
  }
  if (!options_.workers) options_.workers = &BackgroundWorkers::shared();
}

ProcessGroupRegistry::~ProcessGroupRegistry() { flush(); }

std::string ProcessGroupRegistry::bgRegistryPath() const { return dataFolder_ + "/bg_groups.json"; }

std::string ProcessGroupRegistry::currentBootId() {
  std::string text;
  if (!readWholeFile("/proc/sys/kernel/random/boot_id", text)) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<unsigned long long> ProcessGroupRegistry::processStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readProcStat(pid);
  if (!stat) return std::nullopt;
  return stat->startTime;
}

bool ProcessGroupRegistry::groupHasLivingMember(pid_t pgid) {
  auto members = groupMembers(pgid);
  if (!members) return true;  // no /proc: trust the signal probe
  for (const auto& member : *members) {
    if (!isZombie(member)) return true;
  }
  return false;
}

bool ProcessGroupRegistry::groupHasLivingMemberSince(pid_t pgid, double sinceSeconds) {
  // Within a second the pids cannot have come round the whole range back to the leader's.
  if (sinceSeconds >= 0 && sinceSeconds < 1.0) {
    if (auto candidates = pidsHandedOutSince(pgid)) {
      for (pid_t pid : *candidates) {
        if (::getpgid(pid) != pgid) continue;  // threads' ids answer too, with their process's group
        auto stat = readProcStat(pid);
        if (stat && stat->pgrp == pgid && !isZombie(*stat)) return true;
      }
      return false;
    }
  }
  return groupHasLivingMember(pgid);
}

bool ProcessGroupRegistry::beginStart() {
  std::lock_guard<std::mutex> guard(bgGroupsLock);
  if (quitting_) return false;
  ++startsUnderWay_;
  return true;
}

void ProcessGroupRegistry::endStart() {
  std::lock_guard<std::mutex> guard(bgGroupsLock);
  --startsUnderWay_;
  changed_.notify_all();
}

void ProcessGroupRegistry::trackGroup(pid_t pgid, const std::string& command) {
  // The leader is the caller's unreaped child, so its /proc entry is there even if it has exited.
  Entry entry{clock_.wallSeconds(), monotonicNow(), processStartTime(pgid)};
  bool queued = true;
  {
    std::lock_guard<std::mutex> guard(bgGroupsLock);
    if (quitTookTable_) {
      // Too late for the quit's kill-all, which no longer waited for this start: nothing may
      // outlive the host, so the group goes now. The caller still holds the leader unreaped.
      signalGroup(pgid, SIGTERM);
      signalGroup(pgid, SIGKILL);
      return;
    }
    bgGroups[pgid] = entry;
    registeredGroups_ = true;
    queued = persistGroupsLocked(command);
  }
  if (!queued) runWriter(false);
}

void ProcessGroupRegistry::untrackGroup(pid_t pgid) {
  bool queued = true;
  {
    std::unique_lock<std::mutex> lock(bgGroupsLock);
    changed_.wait(lock, [&] { return signalling_.count(pgid) == 0; });
    bgGroups.erase(pgid);
    queued = persistGroupsLocked(std::nullopt);
  }
  if (!queued) runWriter(false);
}

bool ProcessGroupRegistry::persistGroupsLocked(const std::optional<std::string>& /*cmd*/) {
  // After the quit's kill-all only its own deletion is written: runs it killed untrack their
  // groups later, and must not bring the file back.
  if (quitTookTable_ && !deleteWhenEmpty_) return true;
  ++version_;
  if (writerActive_) return true;  // the running writer picks this version up
  writerActive_ = true;
  return options_.workers->post([this] { runWriter(true); });
}

void ProcessGroupRegistry::runWriter(bool pause) {
  // A short pause first gathers a burst (a run that starts and ends within it, many runs started
  // together) into one write, and keeps the writes off the cores the runs need.
  if (pause) sleepSeconds(kWriteCoalesceSeconds);
  std::unique_lock<std::mutex> lock(bgGroupsLock);
  while (writtenVersion_ != version_) {
    const unsigned long version = version_;
    std::map<pid_t, Entry> table = bgGroups;
    const bool deleteWhenEmpty = deleteWhenEmpty_;
    const bool ours = registeredGroups_;
    deleteWhenEmpty_ = false;
    lock.unlock();
    if (ours) writeFile(table, deleteWhenEmpty);
    lock.lock();
    writtenVersion_ = version;
  }
  writerActive_ = false;
  changed_.notify_all();
}

void ProcessGroupRegistry::flush() {
  std::unique_lock<std::mutex> lock(bgGroupsLock);
  changed_.wait(lock, [&] { return !writerActive_ && writtenVersion_ == version_; });
}

bool ProcessGroupRegistry::ownedByUs(const Json& item) const {
  auto owner = recordedOwner(item);
  return owner && owner->pid == owner_.pid && owner->start == owner_.start && jsonString(item, "boot") == bootId_;
}

bool ProcessGroupRegistry::ownerStillRuns(const Json& item) const {
  auto owner = recordedOwner(item);
  auto boot = jsonString(item, "boot");
  if (!owner || !boot || bootId_.empty() || *boot != bootId_) return false;
  auto stat = readProcStat(owner->pid);
  return stat && !isZombie(*stat) && stat->startTime == owner->start;
}

// Runs on the writer only, outside bgGroupsLock. Other copies' entries in the file are kept as
// they are; ours are replaced by the table.
void ProcessGroupRegistry::writeFile(const std::map<pid_t, Entry>& table, bool deleteWhenEmpty) {
  Json own = Json::array();
  for (const auto& [pgid, entry] : table) {
    Json object = {{"pgid", pgid}, {"at", entry.at}, {"boot", bootId_}};
    if (entry.leaderStart) object["start"] = *entry.leaderStart;
    object["owner"] = owner_.pid;
    object["ownerStart"] = owner_.start;
    own.push_back(std::move(object));
  }
  auto ownBytes = toCompactJson(own);
  if (!ownBytes) return;
  // The file already holds exactly these entries of ours: nothing to do.
  if (ownBytes == lastOwnEntries_ && !(deleteWhenEmpty && own.empty())) return;

  const std::string path = bgRegistryPath();
  if (::access(dataFolder_.c_str(), F_OK) != 0) makeFolders(dataFolder_);
  FolderLock folderLock(dataFolder_);
  Json entries = Json::array();
  std::string existing;
  if (readWholeFile(path, existing)) {
    auto parsed = parseJson(existing);
    if (parsed && parsed->is_array()) {
      for (auto& item : *parsed) {
        if (!(item.is_object() && ownedByUs(item))) entries.push_back(std::move(item));
      }
    }
  }
  for (auto& object : own) entries.push_back(std::move(object));
  if (entries.empty() && deleteWhenEmpty) {
    ::unlink(path.c_str());
    lastOwnEntries_.reset();  // the next change writes the file again, as an empty table if so
    return;
  }
  auto bytes = toCompactJson(entries);
  if (!bytes) return;
  if (options_.writeFile(path, *bytes)) {
    lastOwnEntries_ = ownBytes;
  } else {
    lastOwnEntries_.reset();
  }
}

std::vector<pid_t> ProcessGroupRegistry::trackedGroups() const {
  std::lock_guard<std::mutex> guard(bgGroupsLock);
  std::vector<pid_t> out;
  for (const auto& [pgid, entry] : bgGroups) out.push_back(pgid);
  return out;
}

bool ProcessGroupRegistry::groupAlive(pid_t pgid) const {
  if (sendSignal_(-pgid, 0) != 0) return false;
  std::optional<double> trackedAt;
  {
    std::lock_guard<std::mutex> guard(bgGroupsLock);
    auto entry = bgGroups.find(pgid);
    if (entry != bgGroups.end()) trackedAt = entry->second.trackedAt;
  }
  // A tracked group's leader is still unreaped, so its members hold pids handed out since.
  if (trackedAt) return groupHasLivingMemberSince(pgid, monotonicNow() - *trackedAt);
  return groupHasLivingMember(pgid);
}

void ProcessGroupRegistry::signalGroup(pid_t pgid, int signal) {
  if (signallableGroup(pgid)) sendSignal_(-pgid, signal);
}

bool ProcessGroupRegistry::reapGroupIfAlive(pid_t pgid) {
  if (!signallableGroup(pgid) || !groupAlive(pgid)) return false;
  // A member whose exit closed the pipes may still be tearing down: give it a moment to become a
  // zombie before it counts as left behind.
  for (int i = 0; i < 10; ++i) {
    sleepSeconds(0.01);
    if (!groupAlive(pgid)) return false;
  }
  sendSignal_(-pgid, SIGTERM);
  double deadline = monotonicNow() + kReapGraceSeconds;
  while (monotonicNow() < deadline) {
    if (!groupAlive(pgid)) return true;
    sleepSeconds(0.05);
  }
  sendSignal_(-pgid, SIGKILL);
  return true;
}

void ProcessGroupRegistry::killAllTrackedGroups() {
  std::vector<pid_t> groups;
  {
    // Held groups stay ours until the last signal: their runs cannot untrack, so cannot reap.
    std::lock_guard<std::mutex> guard(bgGroupsLock);
    for (const auto& [pgid, entry] : bgGroups) {
      groups.push_back(pgid);
      ++signalling_[pgid];
    }
    bgGroups.clear();
  }
  for (pid_t pgid : groups) signalGroup(pgid, SIGTERM);
  double start = monotonicNow();
  while (monotonicNow() - start < kKillAllGraceSeconds) sleepSeconds(0.05);
  for (pid_t pgid : groups) signalGroup(pgid, SIGKILL);

  bool queued = true;
  bool ours = false;
  {
    std::lock_guard<std::mutex> guard(bgGroupsLock);
    for (pid_t pgid : groups) {
      if (--signalling_[pgid] == 0) signalling_.erase(pgid);
    }
    changed_.notify_all();
    ours = registeredGroups_;
    if (ours) {
      deleteWhenEmpty_ = true;
      queued = persistGroupsLocked(std::nullopt);
    }
  }
  if (!queued) runWriter(false);
  if (ours) flush();
}

void ProcessGroupRegistry::killAllTrackedGroupsAtQuit() {
  {
    std::unique_lock<std::mutex> lock(bgGroupsLock);
    quitting_ = true;
    // A start under way has spawned, or is about to, and registers in a moment.
    changed_.wait_for(lock, std::chrono::duration<double>(kQuitStartWaitSeconds), [&] { return startsUnderWay_ == 0; });
    quitTookTable_ = true;
  }
  killAllTrackedGroups();
}

bool ProcessGroupRegistry::quitting() const {
  std::lock_guard<std::mutex> guard(bgGroupsLock);
  return quitting_;
}

bool ProcessGroupRegistry::staleEntryStillOurs(pid_t pgid, unsigned long long leaderStart) const {
  auto members = groupMembers(pgid);
  if (!members) return false;  // cannot tell: leave it alone
  bool living = false;
  bool startedSince = false;
  const ProcStat* leader = nullptr;
  for (const auto& member : *members) {
    if (!isZombie(member)) living = true;
    if (member.startTime >= leaderStart) startedSince = true;
    if (member.pid == pgid) leader = &member;
  }
  if (!living) return false;
  // A leader with another start time means the id now leads someone else's group.
  if (leader) return leader->startTime == leaderStart;
  return startedSince;
}

void ProcessGroupRegistry::reapStaleGroupsOnLaunch() {
  const std::string path = bgRegistryPath();
  removeAbandonedTemporaryFiles(dataFolder_);
  if (::access(path.c_str(), F_OK) != 0) return;
  FolderLock folderLock(dataFolder_);
  std::string bytes;
  if (!readWholeFile(path, bytes)) return;
  auto parsed = parseJson(bytes);
  if (!parsed || !parsed->is_array()) return;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return;
  }

  const double now = clock_.wallSeconds();
  const pid_t ownGroup = ::getpgrp();
  Json kept = Json::array();  // the entries of copies that still run: theirs to remove
  for (const auto& item : *parsed) {
    if (ownerStillRuns(item)) {
      kept.push_back(item);
      continue;
    }
    auto pgidValue = item.find("pgid");
    auto at = jsonNumber(item, "at");
    if (pgidValue == item.end() || !at) continue;
    auto pgid = integralNumber(*pgidValue);
    if (!pgid) continue;
    if (now - *at >= kStaleAfterSeconds) continue;
    if (*pgid <= 1 || *pgid > INT32_MAX || *pgid == ownGroup) continue;

    // Only this boot's groups, still holding the process the entry recorded (or younger ones).
    auto boot = jsonString(item, "boot");
    auto startValue = item.find("start");
    if (!boot || bootId_.empty() || *boot != bootId_) continue;
    if (startValue == item.end()) continue;
    auto leaderStart = integralNumber(*startValue);
    if (!leaderStart || *leaderStart < 0) continue;
    pid_t group = static_cast<pid_t>(*pgid);
    if (!staleEntryStillOurs(group, static_cast<unsigned long long>(*leaderStart))) continue;

    sendSignal_(-group, SIGTERM);
    sendSignal_(-group, SIGKILL);
  }
  if (kept.empty()) {
    ::unlink(path.c_str());
  } else if (auto keptBytes = toCompactJson(kept)) {
    options_.writeFile(path, *keptBytes);
  }
}

}  // namespace zq
