// The application log: one time-stamped line per event, appended to bridge_errors.log in the
// folder it is given. Calls are serialised; the file is created 0600 and kept under 2 MiB. The
// entry makes the process's one log and hands it on as a Logger (logger()).
#pragma once

#include "support/logger.h"

#include <mutex>
#include <string>

namespace zq {

class AppLog {
 public:
  explicit AppLog(std::string folder);  // the folder is created on each write
  // Never throws and never fails: a line that cannot be written is lost.
  void write(const std::string& message) noexcept;
  std::string filePath() const { return folder_ + "/bridge_errors.log"; }
  // Writes to this log; the log must outlive the logger and its copies.
  Logger logger() {
    return [this](const std::string& line) { write(line); };
  }

  static constexpr long long kLimit = 2097152;  // 2 MiB
  static constexpr long long kKeep = 524288;    // 512 KiB

  // "2025-03-01T08:05:09Z" for the given seconds since 1970.
  static std::string isoTimestamp(long long secondsSinceEpoch);

 private:
  void trimIfNeeded(const std::string& path);
  std::string folder_;
  std::mutex mutex_;
};

}  // namespace zq
