// The namespaced actions: a request {id, action, params} posted to "nativeBridge". The dispatcher
// logs the action when verbose bridge logging is on, turns the "path", "from" and "to" texts of
// "fs." actions into absolute paths, finds the action's row in the action table by exact
// comparison of the name and calls its handler; the handler answers with the namespaced reply
// under the request's id. A name that matches no row, or whose handler is not connected, is
// answered "不支持: " + action.
//
// The dispatcher's own small actions (the carrier message itself, the data folder, the clipboard,
// the appearance and the badge) are connected by addDispatcherActions. Main thread.
#pragma once

#include "support/json_fwd.h"
#include "support/logger.h"

#include <functional>
#include <optional>
#include <string>

namespace zq {

class ActionTable;
class Clipboard;
class DockBadge;
class ReplyChannels;

class NamespacedDispatcher {
 public:
  struct Services {
    const ActionTable& actions;
    ReplyChannels& replies;
    Clipboard& clipboard;
    DockBadge& dockBadge;
    std::function<std::string(const std::string&)> resolvePath;  // the data-folder path rule
    std::function<std::string()> dataDir;                        // created on access
    std::function<bool()> prefersDark;                           // the dark theme is in effect
    std::function<bool()> verbose;                               // verbose bridge logging
    Logger log;                                                  // the application log
  };

  explicit NamespacedDispatcher(Services services);

  // The body of a "nativeBridge" message: only {id: text, action: text, params?} counts; anything
  // else is answered "nativeBridge 参数格式错误" under a fresh id.
  void handleMessage(const Json& body);
  void handleNativeBridge(const std::string& id, const std::string& action, const std::optional<Json>& params);

  // The dispatcher's own handlers.
  void appearance(const std::string& id);                     // "ui.appearance"
  void readClipboard(const std::string& id);                  // "app.readClipboard"
  void dockBadge(const std::string& id, const Json& params);  // "app.dockBadge"
  void dataDir(const std::string& id);                        // "app.dataDir"

  // `params` with the String values of "path", "from" and "to" passed through `resolvePath`.
  static Json rewritePaths(const Json& params, const std::function<std::string(const std::string&)>& resolvePath);
  // A fresh UUID in upper-case 8-4-4-4-12 form.
  static std::string newUUID();
  static constexpr size_t kBadgeCharacters = 4;

 private:
  Services s_;
};

// "nativeBridge", "app.dataDir", "app.readClipboard", "ui.appearance" and "app.dockBadge".
void addDispatcherActions(ActionTable& actions, NamespacedDispatcher& dispatcher);

}  // namespace zq
