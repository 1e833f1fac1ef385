// The two "showNotification" rows: the namespaced action (answered from the outcome) and the
// legacy message (never answered).
#pragma once

namespace zq {

class ActionTable;
class NativeNotifier;
class PageReplies;

void addNotificationActions(ActionTable& actions, NativeNotifier& notifier, PageReplies& replies);

}  // namespace zq
