/*
 * Finds leftover page servers by walking /proc and matching each process's command line, then
 * signals the matches and polls until they are gone or time runs out. A separate part runs such a
 * sweep at most once per object and lets other threads wait for its end. The two parts meet only
 * in the task given to start(), which marks the shared state done after the sweep returns. start()
 * has to come before waitUntilSwept(), since a wait on an unstarted object returns at once.
 */
#include "pageserver/stale_fallback_servers.h"

#include "pageserver/port_owner.h"
#include "support/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <optional>
#include <regex.h>
#include <thread>
#include <unistd.h>

namespace zq {
namespace {

constexpr const char* kPythonServerCommand = "http.server 8899";
constexpr const char* kPhpServerPattern = "php -S 127.0.0.1:89";

// An extended regular expression matched anywhere in a text, as pkill matches command lines. A
// pattern that does not compile matches nothing.
class Pattern {
 public:
  explicit Pattern(const std::string& pattern) {
    compiled_ = ::regcomp(&regex_, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
  }
  ~Pattern() {
    // regfree() may only be given an expression that regcomp() compiled successfully.
    if (compiled_) ::regfree(&regex_);
  }
  // A copy would share the compiled expression's memory, and both destructors would free it.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool matches(const std::string& text) const {
    return compiled_ && ::regexec(&regex_, text.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t regex_{};
  bool compiled_ = false;
};

// The arguments joined by blanks, as ps and pkill show a command line; "" for a process that has
// none (kernel threads, zombies).
std::string commandLine(const std::string& procDir) {
  std::string raw;
  if (!readWholeFile(procDir + "/cmdline", raw)) return "";
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // The kernel separates arguments with NUL bytes, so "php\0-S\0" becomes "php -S" once the
  // trailing NULs are gone.
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

std::string workingFolder(const std::string& procDir) {
  char target[PATH_MAX];
  ssize_t n = ::readlink((procDir + "/cwd").c_str(), target, sizeof target);
  // readlink() does not terminate its result, so the length comes from n.
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Gone, or a zombie (whose descriptors, and so its ports, are already released).
bool hasEnded(pid_t pid) {
  // Failure with EPERM means the process exists but may not be signalled, so it counts as still
  // running.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat;
  if (!readWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
  // The name in parentheses may itself contain ')', hence the search from the end: in "12 (php) Z"
  // the last one is at index 7 and the state at 9.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool holdsAnyOf(pid_t pid, const std::vector<unsigned long>& inodes) {
  return std::any_of(inodes.begin(), inodes.end(),
                     [pid](unsigned long inode) { return processHoldsSocketInode(pid, inode); });
}

}  // namespace

std::vector<pid_t> StaleFallbackServers::processesToEnd(const std::string& resourceDir, uint16_t pythonPort) {
  std::vector<pid_t> found;
  // Asked only when a command line names the Python server: listing every socket on the port walks
  // the kernel's whole table of connections.
  std::optional<std::vector<unsigned long>> pythonSockets;
  // Matching starts inside an argument: "ruby -run -e httpd <folder>" contains this text after the
  // dash.
  const Pattern ruby("run -e httpd " + resourceDir);
  const Pattern php(kPhpServerPattern);
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string procDir = std::string("/proc/") + entry->d_name;
    const std::string command = commandLine(procDir);
    if (command.empty()) continue;
    bool python = false;
    if (command.find(kPythonServerCommand) != std::string::npos) {
      // Filled at most once per walk; an empty list also counts as filled, and then no process
      // passes as Python.
      if (!pythonSockets) pythonSockets = tcpSocketInodesOnPort(pythonPort);
      python = holdsAnyOf(static_cast<pid_t>(pid), *pythonSockets) && workingFolder(procDir).starts_with(resourceDir);
    }
    if (python || ruby.matches(command) || php.matches(command)) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

void StaleFallbackServers::sweep(const std::string& resourceDir) { endProcesses(processesToEnd(resourceDir)); }

void StaleFallbackServers::endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds wait) {
  std::vector<pid_t> signalled;
  for (pid_t pid : pids) {
    // A process that could not be signalled is not waited for.
    if (::kill(pid, SIGTERM) == 0) signalled.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!signalled.empty() && std::chrono::steady_clock::now() < deadline) {
    signalled.erase(std::remove_if(signalled.begin(), signalled.end(), [](pid_t pid) { return hasEnded(pid); }),
                    signalled.end());
    if (!signalled.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StaleFallbackServers::start(std::function<void()> sweep,
                                 const std::function<bool(std::function<void()>)>& runInBackground) {
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->started) return;
    state_->started = true;
  }
  // The task holds the state by shared ownership, so it can finish after this object is destroyed.
  std::function<void()> task = [state = state_, sweep = std::move(sweep)] {
    if (sweep) sweep();
    std::lock_guard<std::mutex> guard(state->mutex);
    state->done = true;
    state->ended.notify_all();
  };
  // The lock is released by now; running the task here while holding it would deadlock, as the
  // task locks the same mutex.
  if (!runInBackground || !runInBackground(task)) task();
}

bool StaleFallbackServers::waitUntilSwept(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->started) return true;
  ++state_->waiting;
  // The predicate covers a sweep that ended before this wait began, as well as spurious wakeups. A
  // timeout returns false and leaves the sweep running.
  bool swept = state_->ended.wait_for(lock, timeout, [this] { return state_->done; });
  --state_->waiting;
  return swept;
}

size_t StaleFallbackServers::waiting() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->waiting;
}

}  // namespace zq
