/*
 * Registers one name twice, once per message form: onParams supplies an id to reply to, onMessage
 * does not. The notifier and the replies are held by reference and must outlive the handlers' use.
 */
#include "capabilities/desktop/notification_action_rows.h"

#include "capabilities/desktop/native_notifier.h"
#include "support/action_table.h"

namespace zq {

void addNotificationActions(ActionTable& actions, NativeNotifier& notifier, PageReplies& replies) {
  actions.onParams("showNotification", [&notifier, &replies](const std::string& id, const Json& params) {
    notifyUser(notifier, replies, id, params);
  });
  actions.onMessage("showNotification", [&notifier](const Json& params) { notifyUserLegacy(notifier, params); });
}

}  // namespace zq
