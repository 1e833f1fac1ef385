/*
 * Shows a status icon with a menu in the desktop's panel. install builds the indicator and its GTK
 * menu once; before that, setAppearance returns at once and setItemEnabled finds no items. A click
 * on a menu item travels through onActivate to the stored action, while refreshes are compared
 * with the cached icon and title.
 */
#include "platform/linux/appindicator_status_item.h"

#include <libayatana-appindicator/app-indicator.h>

namespace zq {

const char* AppIndicatorStatusItem::iconName(StatusIcon icon) {
  return icon == StatusIcon::Running ? "zq-status-running-symbolic" : "zq-status-idle-symbolic";
}

AppIndicatorStatusItem::~AppIndicatorStatusItem() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
}

void AppIndicatorStatusItem::install(const std::string& iconFolder, const std::string& accessibleName,
                                     std::vector<StatusMenuItem> menu) {
  // A second install is ignored, so the first menu and its actions stay in force.
  if (indicator_) return;
  accessibleName_ = accessibleName;
  icon_ = iconName(StatusIcon::Idle);
  indicator_ = app_indicator_new_with_path("com.zoqen.ai", icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           iconFolder.c_str());
  app_indicator_set_icon_full(indicator_, icon_.c_str(), accessibleName_.c_str());
  app_indicator_set_title(indicator_, "Zoqen人工智能");
  menu_ = gtk_menu_new();
  // Turns the floating reference of the new menu into one this object owns; the destructor gives
  // it back.
  g_object_ref_sink(menu_);
  for (StatusMenuItem& entry : menu) {
    GtkWidget* item =
        entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.title.c_str());
    if (!entry.separator) {
      // Each action has a heap allocation of its own because the signal keeps its raw pointer:
      // when the vector grows, the function stays where it is.
      actions_.push_back(std::make_unique<std::function<void()>>(std::move(entry.action)));
      g_signal_connect(item, "activate", G_CALLBACK(onActivate), actions_.back().get());
      gtk_widget_set_sensitive(item, entry.enabled);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    // Separators are kept too, so an index in setItemEnabled is the position in the list given to
    // install.
    items_.push_back(item);
  }
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void AppIndicatorStatusItem::onActivate(GtkMenuItem*, gpointer action) {
  auto& run = *static_cast<std::function<void()>*>(action);
  if (run) run();
}

void AppIndicatorStatusItem::setItemEnabled(size_t index, bool enabled) {
  if (index >= items_.size()) return;
  GtkWidget* item = items_[index];
  if (gtk_widget_get_sensitive(item) != static_cast<gboolean>(enabled)) gtk_widget_set_sensitive(item, enabled);
}

void AppIndicatorStatusItem::setAppearance(const std::string& title, StatusIcon icon) {
  if (!indicator_) return;
  // The refresh runs every few seconds: tell the panel only what changed.
  std::string name = iconName(icon);
  if (name != icon_) {
    icon_ = name;
    app_indicator_set_icon_full(indicator_, icon_.c_str(), accessibleName_.c_str());
  }
  if (title != title_) {
    title_ = title;
    app_indicator_set_label(indicator_, title_.c_str(), title_.c_str());
  }
}

}  // namespace zq
