// Update checks for bundles that declare a feed (Info.json "SUFeedURL"). The feed is JSON with
// at least "version" (and optionally "notes" and "url"); a check compares it with this bundle's
// short version and shows the result. It never downloads or runs anything. The feed is fetched
// with the bounds of every fetch and read off the main thread; its notes are cut short for the
// message box.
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
  // The most of the release notes a message shows, in bytes and in lines: a message box lays out
  // all its text at once, and megabytes of notes would hold up the main loop.
  static constexpr size_t kMaxNotesBytes = 4000;
  static constexpr size_t kMaxNotesLines = 40;

  // The message shown for a feed's text, given the running version; notes past their bound end
  // in "…".
  static std::string describe(const std::string& feedText, const std::string& currentVersion);

 private:
  std::string feedURL_;
  std::string currentVersion_;
  Desktop& desktop_;
  Logger log_;
};

}  // namespace zq
