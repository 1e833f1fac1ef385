// The one place where the page's links leave the application: every well-formed request is
// appended to "open_url_log.txt" and at most 5 links are let through in any sliding window of 60
// seconds, so a page gone wrong cannot flood the desktop with windows. Main thread only.
#pragma once

#include "support/clock.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace zq {

class LinkGuard {
 public:
  // Hands the address to the desktop's default application (its answer is not used).
  using Opener = std::function<void(const std::string& uri)>;

  struct Outcome {
    bool opened = false;
    std::optional<std::string> message;  // why not, when not opened
  };

  static constexpr size_t kLimit = 5;
  static constexpr double kWindowSeconds = 60.0;
  static constexpr const char* kLogName = "open_url_log.txt";

  // `logPath` names the link log at each call (the data folder may move between tests).
  LinkGuard(const Clock& clock, std::function<std::string()> logPath, Opener opener);

  Outcome openExternalGuarded(const std::string& text);

  // An absolute URI with a scheme, by the generic syntax.
  static bool parsesAsURL(const std::string& text);
  // "2025-03-01T08:05:09Z\t<text>\n"
  static std::string logLine(double wallSeconds, const std::string& text);

 private:
  void appendToLog(const std::string& line);

  const Clock& clock_;
  std::function<std::string()> logPath_;
  Opener opener_;
  std::deque<double> openURLTimes_;  // monotonic times of the opens still in the window
};

}  // namespace zq
