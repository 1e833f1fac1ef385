#include "app/single_instance.h"

#include "app/bundle.h"
#include "support/user_dirs.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zq {
namespace {

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

double bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double value = 0;
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

SingleInstance::SingleInstance(std::string identifier, std::string bundlePath, std::string executablePath)
    : identifier_(std::move(identifier)), bundlePath_(std::move(bundlePath)), executablePath_(std::move(executablePath)) {}

SingleInstance::~SingleInstance() {
  if (service_) {
    g_socket_service_stop(service_);
    g_object_unref(service_);
    ::unlink(listeningPath_.c_str());
  }
}

std::optional<double> SingleInstance::processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // Fields after the command: state is field 3; starttime is field 22.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 22) {
      double ticks = std::strtod(field.c_str(), nullptr);
      return bootTime() + ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

std::vector<RunningCopy> SingleInstance::runningCopies() const {
  std::vector<RunningCopy> copies;
  DIR* proc = ::opendir("/proc");
  if (!proc) return copies;
  const std::string suffix = std::string("/bin/") + Bundle::kExecutableName;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string base = std::string("/proc/") + entry->d_name;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;  // this user's only
    char target[PATH_MAX];
    ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string exe = target;
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
      exe.resize(exe.size() - deleted.size());
    }
    if (exe.size() <= suffix.size() || exe.compare(exe.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string bundle = parentOf(parentOf(exe));
    if (Bundle(bundle).identifier() != identifier_) continue;
    RunningCopy copy;
    copy.pid = static_cast<pid_t>(pid);
    copy.bundlePath = Bundle(bundle).path();
    copy.launchTime = processStartTime(copy.pid);
    copies.push_back(copy);
  }
  ::closedir(proc);
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return copies;
}

std::optional<pid_t> SingleInstance::findCopyToActivate() const {
  std::optional<double> executableDate;
  struct stat st {};
  if (::stat(executablePath_.c_str(), &st) == 0) {
    executableDate = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  }
  std::optional<pid_t> remembered;
  for (const auto& copy : runningCopies()) {
    if (copy.pid == ::getpid()) continue;
    bool otherPath = !copy.bundlePath || *copy.bundlePath != bundlePath_;
    bool stale = executableDate && copy.launchTime && *copy.launchTime < *executableDate;
    if (otherPath || stale) {
      ::kill(copy.pid, SIGKILL);
      continue;
    }
    if (!remembered) remembered = copy.pid;
  }
  return remembered;
}

std::string SingleInstance::socketPath(pid_t pid) const {
  return userRuntimeDir() + "/" + identifier_ + "." + std::to_string(pid) + ".activate";
}

bool SingleInstance::activate(pid_t pid) const {
  GSocketClient* client = g_socket_client_new();
  GSocketAddress* address = g_unix_socket_address_new(socketPath(pid).c_str());
  GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  bool sent = false;
  if (connection) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    sent = g_output_stream_write_all(out, "activate\n", 9, nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  g_object_unref(address);
  g_object_unref(client);
  return sent;
}

void SingleInstance::listen(std::function<void()> onActivate) {
  onActivate_ = std::move(onActivate);
  listeningPath_ = socketPath(::getpid());
  ::unlink(listeningPath_.c_str());
  service_ = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(listeningPath_.c_str());
  mode_t old = ::umask(0077);  // only this user may ask
  gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                                 G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  ::umask(old);
  g_object_unref(address);
  if (!added) return;
  g_signal_connect(service_, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*, gpointer data) -> gboolean {
                     auto* self = static_cast<SingleInstance*>(data);
                     GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
                     char buffer[16] = {};
                     gsize read = 0;
                     g_input_stream_read_all(in, buffer, 9, &read, nullptr, nullptr);
                     if (read == 9 && std::string(buffer, 9) == "activate\n" && self->onActivate_) self->onActivate_();
                     return FALSE;
                   }),
                   this);
  g_socket_service_start(service_);
}

}  // namespace zq
