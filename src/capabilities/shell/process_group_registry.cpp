#include "capabilities/shell/process_group_registry.h"

#include "support/atomic_file.h"
#include "support/json.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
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
    auto stat = readProcStat(static_cast<pid_t>(pid));
    if (stat && stat->pgrp == pgid) members.push_back(*stat);
  }
  ::closedir(dir);
  return members;
}

bool isZombie(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double monotonicNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

}  // namespace

ProcessGroupRegistry::ProcessGroupRegistry(std::string dataFolder, const Clock& clock,
                                           SignalSender sendSignal)
    : dataFolder_(std::move(dataFolder)),
      clock_(clock),
      sendSignal_(sendSignal ? std::move(sendSignal)
                             : SignalSender([](pid_t target, int signal) { return ::kill(target, signal); })),
      bootId_(currentBootId()) {}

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

void ProcessGroupRegistry::trackGroup(pid_t pgid, const std::string& command) {
  // The leader is the caller's unreaped child, so its /proc entry is there even if it has exited.
  Entry entry{clock_.wallSeconds(), processStartTime(pgid)};
  std::lock_guard<std::mutex> guard(bgGroupsLock);
  bgGroups[pgid] = entry;
  registeredGroups_ = true;
  persistGroupsLocked(command);
}

void ProcessGroupRegistry::untrackGroup(pid_t pgid) {
  std::lock_guard<std::mutex> guard(bgGroupsLock);
  bgGroups.erase(pgid);
  persistGroupsLocked(std::nullopt);
}

void ProcessGroupRegistry::persistGroupsLocked(const std::optional<std::string>& /*cmd*/) {
  Json entries = Json::array();
  for (const auto& [pgid, entry] : bgGroups) {
    Json object = {{"pgid", pgid}, {"at", entry.at}, {"boot", bootId_}};
    if (entry.leaderStart) object["start"] = *entry.leaderStart;
    entries.push_back(std::move(object));
  }
  auto bytes = toCompactJson(entries);
  if (!bytes) return;
  makeFolders(dataFolder_);
  writeFileAtomically(bgRegistryPath(), *bytes, 0600);
}

std::vector<pid_t> ProcessGroupRegistry::trackedGroups() const {
  std::lock_guard<std::mutex> guard(bgGroupsLock);
  std::vector<pid_t> out;
  for (const auto& [pgid, entry] : bgGroups) out.push_back(pgid);
  return out;
}

bool ProcessGroupRegistry::groupAlive(pid_t pgid) const {
  return sendSignal_(-pgid, 0) == 0 && groupHasLivingMember(pgid);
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
  bool deleteFile = false;
  {
    std::lock_guard<std::mutex> guard(bgGroupsLock);
    for (const auto& [pgid, entry] : bgGroups) groups.push_back(pgid);
    bgGroups.clear();
    deleteFile = registeredGroups_;
  }
  for (pid_t pgid : groups) {
    if (signallableGroup(pgid)) sendSignal_(-pgid, SIGTERM);
  }
  double start = monotonicNow();
  while (monotonicNow() - start < kKillAllGraceSeconds) sleepSeconds(0.05);
  for (pid_t pgid : groups) {
    if (signallableGroup(pgid)) sendSignal_(-pgid, SIGKILL);
  }
  if (deleteFile) ::unlink(bgRegistryPath().c_str());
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
  std::string bytes;
  if (!readWholeFile(path, bytes)) return;
  auto parsed = parseJson(bytes);
  if (!parsed || !parsed->is_array()) return;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return;
  }

  const double now = clock_.wallSeconds();
  const pid_t ownGroup = ::getpgrp();
  for (const auto& item : *parsed) {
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
  ::unlink(path.c_str());
}

}  // namespace zq
