// The status item as a StatusNotifier item (libayatana-appindicator): the icon and menu appear in
// any panel that hosts such items, the title beside the icon where the panel shows labels. Without
// a host nothing is shown and nothing else changes.
#pragma once

#include "platform/status_item.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace zq {

class AppIndicatorStatusItem : public StatusItem {
 public:
  AppIndicatorStatusItem() = default;
  ~AppIndicatorStatusItem() override;

  void install(const std::string& iconFolder, const std::string& accessibleName,
               std::vector<StatusMenuItem> menu) override;
  void setItemEnabled(size_t index, bool enabled) override;
  void setAppearance(const std::string& title, StatusIcon icon) override;

  static const char* iconName(StatusIcon icon);

 private:
  static void onActivate(GtkMenuItem*, gpointer action);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::string accessibleName_;
  std::vector<GtkWidget*> items_;
  std::vector<std::unique_ptr<std::function<void()>>> actions_;
  std::string title_;
  std::string icon_;
};

}  // namespace zq
