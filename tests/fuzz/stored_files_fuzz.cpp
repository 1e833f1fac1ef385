// Fuzzes the files read at start through their real loaders: the settings file (and the device
// registry stored in it), and the process-group registry left by an earlier run. The first byte
// picks the file; the rest is its content. In the group registry "@BOOT", "@PID" and "@START"
// stand for this boot's id, this process's pid and its start time, which the input cannot know.
// No signal is ever sent: the registry's sender only records and checks what it is asked.
#include "../unit/test_support.h"
#include "capabilities/shell/process_group_registry.h"
#include "remote/device_pairing.h"
#include "remote/remote_phone_server.h"
#include "support/clock.h"
#include "support/json.h"
#include "support/settings_store.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool hasKey(const zq::Json& value, const char* key) {
  if (value.is_object() && value.contains(key)) return true;
  if (value.is_structured()) {
    for (const auto& child : value) {
      if (hasKey(child, key)) return true;
    }
  }
  return false;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void settingsFile(const uint8_t* data, size_t size) {
  const std::string path = zq::testing::scratchDir() / "settings.json";
  zq::testing::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
  zq::Json before = zq::Json::object();
  {
    zq::SettingsStore store(path);
    (void)store.string("zq_theme");
    (void)store.boolean("zq_remote_enabled");
    (void)store.integer("zq_port");
    zq::ManualClock clock;
    zq::DevicePairing pairing(clock);
    pairing.load(store.value(zq::RemotePhoneServer::kDefaultsKey));
    if (hasKey(pairing.storedForm(), "token") || hasKey(pairing.deviceList(), "tokenDigest")) std::abort();
    if (pairing.deviceCount() > 0 && pairing.deviceList().size() != pairing.deviceCount()) std::abort();
    if (auto parsed = zq::parseJson(std::string(reinterpret_cast<const char*>(data), size), 2 * zq::kMaxJsonDepth);
        parsed && parsed->is_object()) {
      before = *parsed;
    }
    store.set("zq_fuzz_mark", true);  // rewrites the file with everything it held
  }
  // What was read survives the rewrite.
  zq::SettingsStore again(path);
  for (const auto& [key, value] : before.items()) {
    if (key == "zq_fuzz_mark") continue;
    auto kept = again.value(key);
    if (!kept || *kept != value) std::abort();
  }
  if (again.boolean("zq_fuzz_mark") != true) std::abort();
}

void groupRegistryFile(const uint8_t* data, size_t size) {
  static const std::string bootId = zq::ProcessGroupRegistry::currentBootId();
  static const zq::RegistryOwner self = zq::RegistryOwner::self();
  std::string text(reinterpret_cast<const char*>(data), size);
  replaceAll(text, "@BOOT", bootId);
  replaceAll(text, "@PID", std::to_string(self.pid));
  replaceAll(text, "@START", std::to_string(self.start));

  const std::string folder = zq::testing::scratchDir() / "data";
  ::mkdir(folder.c_str(), 0700);
  zq::ProcessGroupRegistryOptions options;
  std::string written;
  options.writeFile = [&written](const std::string&, const std::string& bytes) {
    written = bytes;
    return true;
  };
  // Another owner, so that this process's own entries count as a copy that still runs.
  options.owner = zq::RegistryOwner{self.pid + 1, self.start};
  const pid_t ownGroup = ::getpgrp();
  zq::ProcessGroupRegistry registry(
      folder, zq::Clock::system(),
      [ownGroup](pid_t target, int) {
        if (target > -2 || target == -ownGroup) std::abort();  // only real groups, never our own
        return -1;
      },
      options);
  const std::string path = registry.bgRegistryPath();
  zq::testing::writeFile(path, text);
  registry.reapStaleGroupsOnLaunch();
  if (!written.empty()) {
    auto kept = zq::parseJson(written);
    if (!kept || !kept->is_array() || kept->empty()) std::abort();
  }
  if (!registry.trackedGroups().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    groupRegistryFile(data + 1, size - 1);
  } else {
    settingsFile(data + 1, size - 1);
  }
  return 0;
}
