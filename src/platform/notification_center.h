// The desktop's notification service as the core sees it. platform/linux posts through libnotify.
#pragma once

#include <functional>
#include <string>

namespace zq {

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Prepares the connection to the service; returns at once. Called before the first post.
  virtual void initialize() = 0;
  // Shows a notification at once (title and body as given, the default sound) and returns at
  // once. `done` runs once, on a thread of the notification service's own: true when the service
  // took the notification, false when it could not be reached or refused it.
  virtual void post(const std::string& title, const std::string& body, std::function<void(bool)> done) = 0;
};

}  // namespace zq
