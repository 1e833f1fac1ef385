// Test helper: rewrites one of the host's stored files in a loop with the host's own writer code, so
// that a test can SIGKILL it at any point. After each write has returned it reports the index on
// stdout ("<index>\n"), which is what the host would have confirmed to the page by then.
//
//   stored_files_writer <store> <folder> <first> <count>
//     store: settings | registry | registry-inline | devices | autostart
//   stored_files_writer fsync-trace <file>
//     writes <file> once with writeFileAtomically and prints each fsync the write made:
//     "fsync <path the descriptor names> <1 when <file> already holds the new bytes, else 0>"
#include "app/launch_agent.h"
#include "capabilities/shell/process_group_registry.h"
#include "remote/device_pairing.h"
#include "support/atomic_file.h"
#include "support/background_workers.h"
#include "support/settings_store.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char* gTracedFile = nullptr;
const char* kTracedBytes = "the new contents\n";

void traceSync(int fd) {
  if (!gTracedFile) return;
  char link[PATH_MAX] = {};
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n < 0) n = 0;
  link[n] = '\0';
  std::string now;
  bool landed = zq::readWholeFile(gTracedFile, now) && now == kTracedBytes;
  std::printf("fsync %s %d\n", link, landed ? 1 : 0);
}

void report(long index) {
  char line[32];
  int n = std::snprintf(line, sizeof line, "%ld\n", index);
  if (::write(STDOUT_FILENO, line, static_cast<size_t>(n)) != n) std::_Exit(3);
}

}  // namespace

// Both forward straight to the kernel; the trace sees every sync the writer asks for.
extern "C" int fsync(int fd) {
  traceSync(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
extern "C" int fdatasync(int fd) {
  traceSync(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "fsync-trace") == 0) {
    gTracedFile = argv[2];
    std::string error;
    bool ok = zq::writeFileAtomically(argv[2], kTracedBytes, 0600, &error);
    gTracedFile = nullptr;
    std::printf("written %d %s\n", ok ? 1 : 0, error.c_str());
    return ok ? 0 : 1;
  }
  if (argc != 5) return 2;
  const std::string store = argv[1];
  const std::string folder = argv[2];
  const long first = std::atol(argv[3]);
  const long count = std::atol(argv[4]);

  if (store == "settings") {
    zq::SettingsStore settings(folder + "/settings.json");
    for (long i = first; i < first + count; ++i) {
      settings.set("k" + std::to_string(i), i);
      report(i);
    }
  } else if (store == "registry" || store == "registry-inline") {
    // Group ids no process can have (above any pid_max), so nothing is ever signalled. Inline: a
    // pool that takes no task makes each change write at once, without the pause that gathers a
    // burst, so that kills land in the writes themselves.
    zq::BackgroundWorkers none(std::chrono::seconds(1), 0, 0);
    zq::ProcessGroupRegistryOptions options;
    if (store == "registry-inline") options.workers = &none;
    zq::ProcessGroupRegistry registry(
        folder, zq::Clock::system(), [](pid_t, int) { return -1; }, options);
    for (long i = first; i < first + count; ++i) {
      registry.trackGroup(static_cast<pid_t>(1000000000 + i), "");
      registry.flush();
      report(i);
    }
  } else if (store == "devices") {
    // What the phone server does for a pairing: registry loaded from the defaults, one device
    // added, the stored form written back before the reply leaves.
    zq::SettingsStore settings(folder + "/settings.json");
    zq::DevicePairing pairing(zq::Clock::system());
    pairing.load(settings.value("zq_remote_devices"));
    for (long i = first; i < first + count; ++i) {
      pairing.refreshCode(true);
      if (!pairing.pair(pairing.code(), "phone-" + std::to_string(i), true).paired) return 4;
      settings.set("zq_remote_devices", pairing.storedForm());
      report(i);
    }
  } else if (store == "autostart") {
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    for (long i = first; i < first + count; ++i) {
      if (!zq::LaunchAgent::enableFor(folder + "/programs/p" + std::to_string(i % 8))) return 4;
      report(i);
    }
  } else {
    return 2;
  }
  return 0;
}
