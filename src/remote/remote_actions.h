// The page's phone-server actions (app.remoteStart, app.remoteStop, app.remoteStatus,
// app.remoteRefresh, app.remoteRevoke): each returns the reply data for the namespaced reply.
// Main thread.
#pragma once

#include "platform/web_view.h"
#include "remote/remote_phone_server.h"
#include "remote/snapshot_poll.h"
#include "support/json_fwd.h"

#include <string>

namespace zq {

class RemoteControlActions {
 public:
  RemoteControlActions(RemotePhoneServer& server, RemoteSnapshotPoll& poll);

  // Starts (or restarts) the server; the poll starts only when the answer's "running" is true.
  Json remoteStart(const std::string& resourceDir, WebView* webView);
  // Stops the poll, then the server: {"ok": true, "running": false}.
  Json remoteStop();
  Json remoteStatus();
  Json remoteRefresh();
  // Reads "id" from the parameters ("" when missing or not a string).
  Json remoteRevoke(const Json& params);

 private:
  RemotePhoneServer& server_;
  RemoteSnapshotPoll& poll_;
};

}  // namespace zq
