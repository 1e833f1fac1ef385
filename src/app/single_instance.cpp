/*
 * Lets a new launch find other running copies of the application, kill those from another path or
 * older than the executable, and ask a current one to come forward. Copies are found through /proc
 * and judged by a rule that sees only plain data and a clock, so the table and the clock can be
 * replaced. The request travels over a Unix socket whose name holds the receiver's process id, so
 * sender and receiver need no other shared state. A launch that carries on calls listen, which
 * clears dead sockets before opening its own. Incoming requests are read asynchronously on the
 * GLib main context.
 */
#include "app/single_instance.h"

#include "app/bundle.h"
#include "capabilities/shell/process_group_registry.h"
#include "support/user_dirs.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zq {
namespace {

// "/opt/app" gives "/opt"; "/opt" and a name without a slash both give "/".
std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

class ProcProcessTable : public ProcessTable {
 public:
  // A process counts when it belongs to this user, its executable is <bundle>/bin/<name>, and the
  // bundle there has the wanted identifier. Processes can end during the scan, so any failed
  // lookup just skips that entry. The result includes the calling process itself; decide() leaves
  // it out.
  std::vector<RunningCopy> copiesOf(const std::string& identifier) const override {
    std::vector<RunningCopy> copies;
    DIR* proc = ::opendir("/proc");
    if (!proc) return copies;
    const std::string suffix = std::string("/bin/") + Bundle::kExecutableName;
    const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      // Skips entries such as "self" or "meminfo", whose names are not wholly a number.
      if (pid <= 0 || *end != '\0') continue;
      std::string base = std::string("/proc/") + entry->d_name;
      struct stat st {};
      if (::stat(base.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;  // this user's only
      char target[PATH_MAX];
      // readlink adds no terminator, so one byte is kept free for it.
      ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      std::string exe = target;
      // Linux adds this suffix to the link once the file has been removed or replaced. Without
      // cutting it, a copy still running from before an update would not be recognised.
      const std::string deleted = " (deleted)";
      if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
      if (exe.size() <= suffix.size() || !exe.ends_with(suffix)) continue;
      Bundle bundle(parentOf(parentOf(exe)));
      if (bundle.identifier() != identifier) continue;
      RunningCopy copy;
      copy.pid = static_cast<pid_t>(pid);
      copy.bundlePath = bundle.path();
      // A start time that cannot be read stays unset, and the rule then never calls the copy
      // outdated.
      if (auto ticks = ProcessGroupRegistry::processStartTime(copy.pid); ticks && ticksPerSecond > 0) {
        copy.startedSecondsAfterBoot = static_cast<double>(*ticks) / ticksPerSecond;
      }
      copies.push_back(copy);
    }
    ::closedir(proc);
    // /proc promises no useful order; sorting makes the rule's choice repeatable, with the lowest
    // id first.
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return copies;
  }

  void forceTerminate(pid_t pid) override {
    // Zero and negative ids address process groups or every process the user may signal, so they
    // must not reach kill.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

double readClock(clockid_t id) {
  timespec now{};
  ::clock_gettime(id, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class SystemLaunchClock : public LaunchClock {
 public:
  // This clock goes on counting while the machine is suspended, as the process start times in
  // /proc do, so the two can be compared.
  double secondsSinceBoot() const override { return readClock(CLOCK_BOOTTIME); }
  double wallSeconds() const override { return readClock(CLOCK_REALTIME); }
};

// True when nothing listens on the Unix socket at `path` any more. A non-blocking connect never
// waits, even on a copy too busy to accept.
bool nobodyListensOn(const std::string& path) {
  sockaddr_un address{};
  // The path must fit together with its terminator. A longer one gives false, which leaves the
  // file alone.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only a refused connection proves that no one listens; a full queue or a permission error gives
  // false. errno is read before close can change it.
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

constexpr char kRequest[] = "activate\n";
// Leaves out the terminating zero: the array has 10 bytes and 9 are sent.
constexpr size_t kRequestLength = sizeof kRequest - 1;

// One accepted connection whose request is being read.
struct PendingRead {
  // Shared with the listener, so the function object still exists if the listener goes first; its
  // destructor empties the function, and the read then ends silently.
  std::shared_ptr<std::function<void()>> onActivate;
  GSocketConnection* connection = nullptr;
  GCancellable* cancellable = nullptr;
  GSource* deadline = nullptr;
  char buffer[kRequestLength] = {};
};

// Every read ends here, whether it completed, failed or was cancelled by the deadline, so this is
// the one place that frees a PendingRead.
void finishRead(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<PendingRead*>(data);
  gsize count = 0;
  gboolean complete = g_input_stream_read_all_finish(G_INPUT_STREAM(stream), result, &count, nullptr);
  // Reading to the end of the stream also counts as complete, so a sender that closes early is
  // caught by the length check.
  bool asked = complete && count == kRequestLength && std::memcmp(read->buffer, kRequest, kRequestLength) == 0;
  // Destroyed before the cancellable is released, because the timer holds a bare pointer to it.
  g_source_destroy(read->deadline);
  g_source_unref(read->deadline);
  g_io_stream_close(G_IO_STREAM(read->connection), nullptr, nullptr);
  g_object_unref(read->connection);
  g_object_unref(read->cancellable);
  // Taken out before the delete and called last, when nothing here is needed any more, so the
  // callback may even destroy the listener.
  auto onActivate = std::move(read->onActivate);
  delete read;
  if (asked && onActivate && *onActivate) (*onActivate)();
}

gboolean giveUpRead(gpointer cancellable) {
  // Cancelling makes the pending read finish with an error, and finishRead then does the cleaning
  // up.
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

constexpr char kReadDeadlineKey[] = "zq-read-deadline-ms";

// Starts one bounded read per connection and returns at once, so a client that sends nothing does
// not block the main loop. The state lives on the heap because the read outlasts this call.
gboolean onIncoming(GSocketService* service, GSocketConnection* connection, GObject*, gpointer data) {
  auto* read = new PendingRead;
  read->onActivate = *static_cast<std::shared_ptr<std::function<void()>>*>(data);
  // The signal lends the connection only for the length of the handler, so the read needs its own
  // reference.
  read->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  read->cancellable = g_cancellable_new();
  // The deadline runs where the read completes: the context that dispatches this signal.
  read->deadline = g_timeout_source_new(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(service), kReadDeadlineKey)));
  g_source_set_callback(read->deadline, giveUpRead, read->cancellable, nullptr);
  g_source_attach(read->deadline, g_main_context_get_thread_default());
  g_input_stream_read_all_async(g_io_stream_get_input_stream(G_IO_STREAM(connection)), read->buffer, kRequestLength,
                                G_PRIORITY_DEFAULT, read->cancellable, finishRead, read);
  return TRUE;
}

}  // namespace

ProcessTable& ProcessTable::system() {
  static ProcProcessTable table;
  return table;
}

const LaunchClock& LaunchClock::system() {
  static SystemLaunchClock clock;
  return clock;
}

SingleInstanceRule::Decision SingleInstanceRule::decide(const std::vector<RunningCopy>& copies, pid_t self,
                                                        const std::string& bundlePath,
                                                        std::optional<double> executableModified,
                                                        const LaunchClock& clock) {
  // The executable's time on the boot clock, which start times are counted in.
  std::optional<double> replacedAfterBoot;
  // Example: with the wall clock at 1,000,000 s and 5,000 s since boot, the machine started at
  // 995,000. An executable modified at 999,000 was then replaced 4,000 s after boot, and a copy
  // started at 3,000 s is outdated if the tolerance is under 1,000 s.
  if (executableModified) replacedAfterBoot = *executableModified - (clock.wallSeconds() - clock.secondsSinceBoot());
  Decision decision;
  for (const auto& copy : copies) {
    if (copy.pid == self) continue;
    // A copy whose path is unknown is treated as running from elsewhere and is terminated.
    bool otherPath = !copy.bundlePath || *copy.bundlePath != bundlePath;
    // Needs both times; when either is missing the copy passes as current.
    bool stale = replacedAfterBoot && copy.startedSecondsAfterBoot &&
                 *copy.startedSecondsAfterBoot + kToleranceSeconds < *replacedAfterBoot;
    if (otherPath || stale) {
      // The first current copy in the list receives the hand-over. Further current ones are
      // neither terminated nor contacted.
      decision.terminate.push_back(copy.pid);
    } else if (!decision.handOverTo) {
      decision.handOverTo = copy.pid;
    }
  }
  return decision;
}

// ---- ActivationListener ----------------------------------------------------------------------

ActivationListener::ActivationListener(std::string path, std::function<void()> onActivate, unsigned readDeadlineMs)
    : path_(std::move(path)),
      readDeadlineMs_(readDeadlineMs),
      onActivate_(std::make_shared<std::function<void()>>(std::move(onActivate))) {}

ActivationListener::~ActivationListener() {
  *onActivate_ = nullptr;  // reads still in flight finish without calling back
  if (service_) {
    g_socket_service_stop(service_);
    // The handler was connected with the address of this member, which is about to disappear, so
    // it must not be called again.
    g_signal_handlers_disconnect_by_data(service_, &onActivate_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    ::unlink(path_.c_str());
  }
}

bool ActivationListener::start() {
  if (service_) return true;
  // Only this process's id names this path: whatever is there was left by a dead process.
  ::unlink(path_.c_str());
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path_.c_str());
  // The mask applies to the whole process, so it is restored straight after the bind that creates
  // the socket file.
  mode_t old = ::umask(0077);  // only this user may ask
  gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                                 G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  ::umask(old);
  g_object_unref(address);
  if (!added) {
    g_object_unref(service);
    return false;
  }
  // Stored only once the address is bound: the destructor takes a set service_ to mean that the
  // socket file is its own to remove.
  service_ = service;
  // Set before the service starts, because onIncoming reads the deadline from here for each
  // connection.
  g_object_set_data(G_OBJECT(service_), kReadDeadlineKey, GUINT_TO_POINTER(readDeadlineMs_));
  g_signal_connect(service_, "incoming", G_CALLBACK(onIncoming), &onActivate_);
  g_socket_service_start(service_);
  return true;
}

// ---- SingleInstance --------------------------------------------------------------------------

SingleInstance::SingleInstance(std::string identifier, std::string bundlePath, std::string executablePath,
                               ProcessTable& processes, const LaunchClock& clock)
    : identifier_(std::move(identifier)),
      bundlePath_(std::move(bundlePath)),
      executablePath_(std::move(executablePath)),
      processes_(processes),
      clock_(clock) {}

SingleInstance::~SingleInstance() = default;

// More than a lookup: copies the rule rejects are killed here, before the id of the one to
// activate is returned. Without a result, this launch has no copy to hand over to. If the
// executable's date cannot be read, no copy counts as outdated and only the path decides.
std::optional<pid_t> SingleInstance::findCopyToActivate() const {
  std::optional<double> executableDate;
  struct stat st {};
  if (::stat(executablePath_.c_str(), &st) == 0) {
    executableDate = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  }
  auto decision =
      SingleInstanceRule::decide(processes_.copiesOf(identifier_), ::getpid(), bundlePath_, executableDate, clock_);
  for (pid_t pid : decision.terminate) {
    processes_.forceTerminate(pid);
    ::unlink(socketPath(pid).c_str());  // a killed copy cannot remove it itself
  }
  return decision.handOverTo;
}

// For identifier "app" and process 42 the name is "app.42.activate". removeStaleSockets takes this
// form apart again, so the two must change together.
std::string SingleInstance::socketPath(pid_t pid) const {
  return userRuntimeDir() + "/" + identifier_ + "." + std::to_string(pid) + ".activate";
}

// True means that the whole request was written, not that the other copy has acted on it. The
// connection is blocking, which is why it carries a timeout.
bool SingleInstance::activate(pid_t pid) const {
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, 2);  // a copy that never accepts does not hold up this launch
  GSocketAddress* address = g_unix_socket_address_new(socketPath(pid).c_str());
  GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  bool sent = false;
  if (connection) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    sent = g_output_stream_write_all(out, kRequest, kRequestLength, nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  g_object_unref(address);
  g_object_unref(client);
  return sent;
}

void SingleInstance::removeStaleSockets() const {
  const std::string folder = userRuntimeDir();
  const std::string prefix = identifier_ + ".";
  const std::string suffix = ".activate";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // The length test leaves at least one character between prefix and suffix; all_of below would
    // accept an empty middle part.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
      continue;
    }
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // With identifier "app", the file "app.beta.42.activate" leaves "beta.42" and is skipped, so
    // sockets of a longer identifier are not touched.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string path = folder + "/" + name;
    struct stat st {};
    // lstat does not follow symbolic links, so a link that points to a socket is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (nobodyListensOn(path)) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

void SingleInstance::listen(std::function<void()> onActivate) {
  // An earlier listener uses the same path and unlinks it when destroyed, so it has to go before
  // the new one binds; destroyed later, it would remove the new socket's file.
  listener_.reset();
  removeStaleSockets();
  listener_ = std::make_unique<ActivationListener>(socketPath(::getpid()), std::move(onActivate));
  listener_->start();
}

}  // namespace zq
