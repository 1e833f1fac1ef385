// The namespaced actions: a request {id, action, params} posted to "nativeBridge". The dispatcher
// logs the action when verbose bridge logging is on, turns the "path", "from" and "to" texts of
// "fs." actions into absolute paths, finds the handler by exact comparison with 41 fixed names and
// calls it; the handler answers with the namespaced reply under the request's id. A name that
// matches nothing, or whose handler is not connected, is answered "不支持: " + action.
//
// The handlers of other subsystems are connected with registerHandler() by whoever owns them;
// the dispatcher's own small actions (the data folder, the clipboard, the appearance, the badge
// and notifications) are connected from the start. Main thread.
#pragma once

#include "support/json_fwd.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zq {

class Clipboard;
class DockBadge;
class EventLoop;
class NativeNotifier;
class ReplyChannels;

class NamespacedDispatcher {
 public:
  // `params` is what the page sent with the paths rewritten, `sentParams` exactly what it sent
  // (for the emptiness tests of the file actions). Both are null when the request had no params
  // object. The handler answers through the namespaced reply itself, now or later.
  using Handler = std::function<void(const std::string& id, const Json& params, const Json& sentParams)>;

  struct Services {
    ReplyChannels& replies;
    EventLoop& loop;
    Clipboard& clipboard;
    DockBadge& dockBadge;
    NativeNotifier& notifier;
    std::function<std::string(const std::string&)> resolvePath;  // the data-folder path rule
    std::function<std::string()> dataDir;                         // created on access
    std::function<bool()> prefersDark;                            // the dark theme is in effect
    std::function<bool()> verbose;                                // verbose bridge logging
    std::function<void(const std::string&)> log;                  // the application log
  };

  explicit NamespacedDispatcher(Services services);

  // The 41 action names in dispatch order.
  static const std::vector<std::string>& actionNames();

  // Connects (or replaces) the handler of a listed action; false, and nothing changes, for a name
  // that is not listed.
  bool registerHandler(const std::string& action, Handler handler);
  // "speech.transcribe": the handler gets "seconds" as a number (3.0 when missing or not a number).
  void setSpeechTranscribe(std::function<void(const std::string& id, double seconds)> handler);
  bool hasHandler(const std::string& action) const;

  void handleNativeBridge(const std::string& id, const std::string& action, const std::optional<Json>& params);

  // The dispatcher's own handlers.
  void appearance(const std::string& id);                       // "ui.appearance"
  void readClipboard(const std::string& id);                    // "app.readClipboard"
  void dockBadge(const std::string& id, const Json& params);    // "app.dockBadge"
  void dataDir(const std::string& id);                          // "app.dataDir"

  // `params` with the String values of "path", "from" and "to" passed through `resolvePath`.
  static Json rewritePaths(const Json& params, const std::function<std::string(const std::string&)>& resolvePath);
  static double transcribeSeconds(const Json& params);
  static constexpr size_t kBadgeCharacters = 4;

 private:
  Services s_;
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace zq
