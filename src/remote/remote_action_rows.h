// "app.remoteStart", "app.remoteStop", "app.remoteStatus", "app.remoteRefresh" and
// "app.remoteRevoke": each answers with the phone server's status dictionary.
#pragma once

#include <functional>
#include <string>

namespace zq {

class ActionTable;
class PageReplies;
class RemoteControlActions;
class WebView;

// `resourceDir` and `webView` (the main one, possibly absent) are asked at each start.
void addRemoteActions(ActionTable& actions, RemoteControlActions& remote, PageReplies& replies,
                      std::function<std::string()> resourceDir, std::function<WebView*()> webView);

}  // namespace zq
