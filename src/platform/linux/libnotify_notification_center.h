// Notifications through libnotify (org.freedesktop.Notifications). libnotify's calls block on
// D-Bus, so they all run on one thread of their own with its own main context: the main thread
// never waits for the notification service, and libnotify's state is only touched there.
// Title and body are plain text; the body is escaped for servers that read it as markup.
#pragma once

#include "platform/notification_center.h"

#include <glib.h>

#include <mutex>
#include <string>
#include <thread>

namespace zq {

class LibnotifyNotificationCenter : public NotificationCenter {
 public:
  // `appName` is what the service shows as the sender; `desktopEntry` names our .desktop file
  // (without the suffix) so the service can find the icon.
  LibnotifyNotificationCenter(std::string appName, std::string desktopEntry);
  ~LibnotifyNotificationCenter() override;

  void initialize() override;
  void post(const std::string& title, const std::string& body, std::function<void(bool)> done) override;

 private:
  void runOnServiceThread(std::function<void()> task);
  void ensureInitialised();

  std::string appName_;
  std::string desktopEntry_;
  std::once_flag started_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace zq
