// Update checks for bundles that declare a feed (Info.json "SUFeedURL"). The feed is JSON with
// at least "version" (and optionally "notes" and "url"); a check compares it with this bundle's
// short version and shows the result. It never downloads or runs anything.
#pragma once

#include "support/logger.h"

#include <optional>
#include <string>

namespace zq {

class Bundle;
class Desktop;

class UpdateChecker {
 public:
  UpdateChecker(const Bundle& bundle, Desktop& desktop, Logger log);
  // A user-visible check.
  void checkForUpdates();

  // Negative, zero or positive as `a` is older, the same as or newer than `b` (dotted numbers).
  static int compareVersions(const std::string& a, const std::string& b);
  // The message shown for a feed's text, given the running version.
  static std::string describe(const std::string& feedText, const std::string& currentVersion);

 private:
  std::string feedURL_;
  std::string currentVersion_;
  Desktop& desktop_;
  Logger log_;
};

}  // namespace zq
