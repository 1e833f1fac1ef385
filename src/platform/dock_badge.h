// The badge on the application's launcher icon. Few Linux desktops show one: platform/linux
// announces it through the launcher-entry D-Bus signal and otherwise nothing is visible.
#pragma once

#include <string>

namespace zq {

class DockBadge {
 public:
  virtual ~DockBadge() = default;
  // Shows `label` on the icon; "" removes the badge. Main thread.
  virtual void setLabel(const std::string& label) = 0;
};

}  // namespace zq
