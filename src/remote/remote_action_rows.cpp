/*
 * Registers the phone-server actions in the action table, each one calling the matching method of
 * the action object and sending its result back under the request's id. The callbacks hold
 * references to the action object and the reply channel, so both must outlive the table's use of
 * them.
 */
#include "remote/remote_action_rows.h"

#include "remote/remote_actions.h"
#include "support/action_table.h"
#include "support/page_replies.h"

namespace zq {

void addRemoteActions(ActionTable& actions, RemoteControlActions& remote, PageReplies& replies,
                      std::function<std::string()> resourceDir, std::function<WebView*()> webView) {
  auto& r = remote;
  actions.onId("app.remoteStart",
               [&r, &replies, resourceDir = std::move(resourceDir), webView = std::move(webView)](
                   const std::string& id) { replies.cb(id, r.remoteStart(resourceDir(), webView())); });
  actions.onId("app.remoteStop", [&r, &replies](const std::string& id) { replies.cb(id, r.remoteStop()); });
  actions.onId("app.remoteStatus", [&r, &replies](const std::string& id) { replies.cb(id, r.remoteStatus()); });
  actions.onId("app.remoteRefresh", [&r, &replies](const std::string& id) { replies.cb(id, r.remoteRefresh()); });
  // Registered with parameters, unlike the others, because the device id travels in them.
  actions.onParams("app.remoteRevoke", [&r, &replies](const std::string& id, const Json& params) {
    replies.cb(id, r.remoteRevoke(params));
  });
}

}  // namespace zq
