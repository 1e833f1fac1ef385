// The process's resident memory as /proc/self/status reports it, for tests that bound what an action
// holds. Readings are signed: the kernel's resident counters are approximate, so a later reading may
// come out a little below an earlier one, and a difference must not wrap.
#pragma once

#include <fstream>
#include <string>

namespace zq::testing {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is missing.
inline long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sets the peak (VmHWM) back to the current resident size.
inline bool resetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

}  // namespace zq::testing
