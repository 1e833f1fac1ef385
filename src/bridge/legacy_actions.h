// The page's legacy script messages, one per message name: each reads its parameter dictionary (a
// value of the wrong JSON type counts as missing), does its work and answers with the legacy reply
// (method, success, data, error). The actions that start programs belong to the legacy command
// actions, "showNotification" to the notifications; addLegacyActions connects the others.
#pragma once

#include "support/json_fwd.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zq {

class ActionTable;
class FolderChooser;
class LinkGuard;
class PageReplies;
class ReplyLifeline;
class SettingsStore;

// The parameter dictionary of a legacy message: an object body as it is, a text body as
// {"value": text}, anything else (and no body) as {}.
Json legacyParameters(const std::optional<Json>& body);

class LegacyActions {
 public:
  using Task = std::function<void()>;

  struct Services {
    PageReplies& replies;
    SettingsStore& settings;
    LinkGuard& linkGuard;
    FolderChooser& folderChooser;  // free-standing, for "selectFolder"/"openFolderPicker"
    // File work off the main thread, on the host's bounded worker pool; false when the pool takes
    // no more (the task is dropped and the action answers its error).
    std::function<bool(Task)> runInBackground;
    std::function<void(Task)> postToMain;     // queued on the main thread, after the handler returned
    std::function<std::string()> dataDir;     // the data folder (created on access)
    std::function<std::string()> appVersion;  // "?" when the bundle names none
    std::function<std::string()> diagnoseReport;
    // Starts a user-initiated update check later on the main thread; false when there is no updater.
    std::function<bool()> startUpdateCheck;
  };

  explicit LegacyActions(Services services);
  // File work still running afterwards finishes without replying.
  ~LegacyActions();
  LegacyActions(const LegacyActions&) = delete;
  LegacyActions& operator=(const LegacyActions&) = delete;

  // The actions, each under its message name. Main thread.
  void selectFolder(const std::string& method);  // "selectFolder" and "openFolderPicker"
  void readFile(const Json& params);
  void writeFile(const Json& params);
  void listFiles(const Json& params);
  void getEnvVars();
  void setEnvVar(const Json& params);
  void createAutoTask(const Json& params);
  void toggleAutoTask(const Json& params);
  void deleteAutoTask(const Json& params);
  void checkForUpdates();
  void appVersion();
  void openURL(const Json& params);
  void oneClickDiagnose();

 private:
  void reply(const std::string& method, bool success, const std::string& data = "", const std::string& error = "");
  // Runs `work` on a worker; when the pool refuses it, or it runs out of memory, the action
  // answers (method, false, "", failure(errno)).
  void runFileWork(const std::string& method, std::function<std::string(int)> failure,
                   std::function<void(ReplyLifeline&)> work);

  Services s_;
  std::shared_ptr<ReplyLifeline> lifeline_;
};

// Every legacy message name but those of the legacy command actions, "showNotification" and
// "nativeBridge".
void addLegacyActions(ActionTable& actions, LegacyActions& legacy);

}  // namespace zq
