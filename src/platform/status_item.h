// The status item in the desktop's panel (system tray): an icon, a short title beside it where the
// panel shows titles, and a menu. The application runs the same whether or not a panel shows it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zq {

enum class StatusIcon { Idle, Running };

struct StatusMenuItem {
  bool separator = false;
  std::string title;
  std::function<void()> action;  // main thread
  bool enabled = true;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Creates the item once. `iconFolder` holds the two monochrome icons; `accessibleName`
  // describes them.
  virtual void install(const std::string& iconFolder, const std::string& accessibleName,
                       std::vector<StatusMenuItem> menu) = 0;
  virtual void setItemEnabled(size_t index, bool enabled) = 0;
  virtual void setAppearance(const std::string& title, StatusIcon icon) = 0;
};

}  // namespace zq
