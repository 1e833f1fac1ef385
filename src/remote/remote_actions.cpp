/*
 * Joins the phone server and the snapshot poll, so that starting or stopping remote access handles
 * both.
 */
#include "remote/remote_actions.h"

namespace zq {

RemoteControlActions::RemoteControlActions(RemotePhoneServer& server, RemoteSnapshotPoll& poll)
    : server_(server), poll_(poll) {}

Json RemoteControlActions::remoteStart(const std::string& resourceDir, WebView* webView) {
  Json answer = server_.start(resourceDir, webView);
  // Read from the answer rather than assumed, because a start that finds no free port reports
  // failure without a "running" field.
  if (jsonBool(answer, "running").value_or(false)) poll_.startRemotePolling();
  return answer;
}

Json RemoteControlActions::remoteStop() {
  poll_.stopRemotePolling();
  server_.stop();
  return Json{{"ok", true}, {"running", false}};
}

Json RemoteControlActions::remoteStatus() { return server_.status(); }

Json RemoteControlActions::remoteRefresh() { return server_.refreshPairCode(); }

Json RemoteControlActions::remoteRevoke(const Json& params) {
  return server_.revokeDevice(jsonString(params, "id").value_or(""));
}

}  // namespace zq
