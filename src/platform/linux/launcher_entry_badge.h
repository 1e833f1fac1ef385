// The launcher badge through the launcher-entry D-Bus signal (com.canonical.Unity.LauncherEntry),
// which docks such as Ubuntu's and Plank show as a count on the icon. The signal carries numbers
// only: a label of digits shows as that count, any other label clears the badge.
#pragma once

#include "platform/dock_badge.h"

#include <gio/gio.h>

#include <optional>
#include <string>

namespace zq {

class LauncherEntryBadge : public DockBadge {
 public:
  explicit LauncherEntryBadge(std::string desktopFileId);  // e.g. "com.zoqen.ai.desktop"
  ~LauncherEntryBadge() override;
  void setLabel(const std::string& label) override;

  // The count a label shows, if any: a label of ASCII digits only.
  static std::optional<long long> countOf(const std::string& label);

 private:
  static void onBus(GObject*, GAsyncResult*, gpointer);
  void emit(const std::string& label);

  std::string appURI_;
  GDBusConnection* bus_ = nullptr;
  bool connecting_ = false;
  std::optional<std::string> pending_;  // set before the bus connection was ready
  GCancellable* cancellable_ = nullptr;
};

}  // namespace zq
