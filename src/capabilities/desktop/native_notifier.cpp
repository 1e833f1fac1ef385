/*
 * Turns a page's notification request into a post to the NotificationCenter, which is initialized
 * once beforehand. Both page entry points fill in missing texts and end in send, which replaces
 * empty ones too. The namespaced entry passes a completion that turns the delivery result into a
 * reply; the legacy one passes none.
 */
#include "capabilities/desktop/native_notifier.h"

#include "platform/notification_center.h"
#include "support/json.h"
#include "support/page_replies.h"

namespace zq {
namespace {
constexpr const char* kDefaultTitle = "Zoqen人工智能";
constexpr const char* kDefaultBody = "任务完成";
}  // namespace

NativeNotifier::NativeNotifier(NotificationCenter& center) : center_(center) {}

void NativeNotifier::setup() {
  if (setupDone_) return;
  // Set before the call, so initialize is not repeated even if it throws or leads back here.
  setupDone_ = true;
  center_.initialize();
}

void NativeNotifier::send(const std::string& title, const std::string& body, std::function<void(bool)> completion) {
  setup();
  // A title sent as "" arrives here empty and becomes "ZoqenAI", while a missing one has already
  // become kDefaultTitle.
  center_.post(title.empty() ? "ZoqenAI" : title, body.empty() ? "任务完成" : body,
               [completion = std::move(completion)](bool delivered) {
                 // The legacy path passes an empty function, and calling that would throw.
                 if (completion) completion(delivered);
               });
}

void notifyUser(NativeNotifier& notifier, PageReplies& replies, const std::string& id, const Json& params) {
  std::string title = jsonString(params, "title").value_or(kDefaultTitle);
  std::string body = jsonString(params, "body").value_or(kDefaultBody);
  // PageReplies takes the reply to the main thread from the service's thread.
  notifier.send(title, body, [&replies, id](bool delivered) {
    if (delivered) replies.cb(id, Json("通知已发送"));
    else replies.cb(id, Json("通知权限未开启，请在系统设置允许ZoqenAI通知"), std::string("通知权限未开启"));
  });
}

void notifyUserLegacy(NativeNotifier& notifier, const Json& params) {
  std::string title = jsonString(params, "title").value_or(kDefaultTitle);
  auto body = jsonString(params, "body");
  // "value" is read only when "body" is no string; an empty "body" is kept and gets its default in
  // send.
  if (!body) body = jsonString(params, "value");
  notifier.send(title, body.value_or(kDefaultBody), {});
}

}  // namespace zq
