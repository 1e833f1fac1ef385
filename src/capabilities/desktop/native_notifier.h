// System notifications for the page: the process's one notifier (set up once, at launch or at the
// first send) and the namespaced "showNotification" action.
#pragma once

#include "support/json_fwd.h"

#include <functional>
#include <string>

namespace zq {

class NotificationCenter;
class PageReplies;

class NativeNotifier {
 public:
  explicit NativeNotifier(NotificationCenter& center);

  // Only the first call has an effect. Main thread.
  void setup();
  // Shows title and body at once ("ZoqenAI" for an empty title, "任务完成" for an empty body).
  // `completion` (may be empty) runs later on the notification service's thread: true when the
  // notification was handed to the system. Main thread.
  void send(const std::string& title, const std::string& body, std::function<void(bool)> completion);

  bool setupDone() const { return setupDone_; }

 private:
  NotificationCenter& center_;
  bool setupDone_ = false;
};

// "showNotification" (namespaced): title and body from `params` (texts; "Zoqen人工智能" and
// "任务完成" otherwise), then one reply: data "通知已发送", or the refusal data with the error
// "通知权限未开启". Main thread.
void notifyUser(NativeNotifier& notifier, PageReplies& replies, const std::string& id, const Json& params);

// Legacy "showNotification": "title", else "Zoqen人工智能"; "body", else "value", else "任务完成";
// no reply.
void notifyUserLegacy(NativeNotifier& notifier, const Json& params);

}  // namespace zq
