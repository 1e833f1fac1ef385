// Where every script message from the page arrives (on the main thread), and the bridge behind it:
// the legacy actions, the namespaced dispatcher with the file actions and the dispatcher's own
// actions, the notifier and the link guard. Built by the application delegate from its own parts.
//
// Subsystems that are built elsewhere connect to it after construction:
//   dispatcher().registerHandler("shell.run", ...), legacyActions().setCommandActions(...), ...
#pragma once

#include "support/json_fwd.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zq {

class AppDelegate;
class Desktop;
class EventLoop;
class FileActions;
class LegacyActions;
class LinkGuard;
class NamespacedDispatcher;
class NativeNotifier;
class ReplyChannels;
class ScriptMessageRouter;
class SettingsStore;

// What the bridge needs of the application. Every function is called on the main thread.
struct BridgeContext {
  ReplyChannels& replies;
  EventLoop& loop;
  SettingsStore& settings;
  Desktop& desktop;
  // Hands work to the host's bounded worker pool; false when the pool takes no more.
  std::function<bool(std::function<void()>)> runInBackground;
  std::function<std::string()> appVersion;                      // "?" when the bundle names none
  std::function<std::string()> resourceDir;
  std::function<int()> currentPort;                             // the page server's
  std::function<int()> fallbackLevel;
  // Starts a user-initiated update check later on the main thread; false when there is no updater.
  std::function<bool()> startUpdateCheck;
};

class ScriptMessageEntry {
 public:
  explicit ScriptMessageEntry(AppDelegate& app);
  explicit ScriptMessageEntry(BridgeContext context);
  ~ScriptMessageEntry();

  void didReceive(const std::string& name, const std::optional<Json>& body);

  NamespacedDispatcher& dispatcher() { return *dispatcher_; }
  LegacyActions& legacyActions() { return *legacy_; }
  // The process's notifier: the launch sequence calls setup() on it.
  NativeNotifier& notifier() { return *notifier_; }
  // openExternalGuarded(), also for the main web view's new-window requests.
  LinkGuard& linkGuard() { return *linkGuard_; }
  FileActions& fileActions() { return *files_; }

 private:
  static BridgeContext contextOf(AppDelegate& app);

  BridgeContext context_;
  std::unique_ptr<NativeNotifier> notifier_;
  std::unique_ptr<LinkGuard> linkGuard_;
  std::unique_ptr<FileActions> files_;
  std::unique_ptr<LegacyActions> legacy_;
  std::unique_ptr<NamespacedDispatcher> dispatcher_;
  std::unique_ptr<ScriptMessageRouter> router_;
};

// Connects the twelve fs.* actions of the dispatcher to the file actions.
void connectFileActions(NamespacedDispatcher& dispatcher, FileActions& files);

}  // namespace zq
