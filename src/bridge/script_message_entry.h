// The bridge behind the main web view's script messages: the action table, the router that every
// message arrives at, the legacy actions, the namespaced dispatcher with the file actions, the
// notifier and the link guard. Built by the application from its own parts; it connects the rows
// of what it owns, and the application connects the rows of the other subsystems to actions().
#pragma once

#include "support/action_table.h"
#include "support/json_fwd.h"
#include "support/logger.h"

#include <functional>
#include <memory>
#include <string>

namespace zq {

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
  std::function<std::string()> appVersion;  // "?" when the bundle names none
  std::function<std::string()> resourceDir;
  std::function<int()> currentPort;  // the page server's
  std::function<int()> fallbackLevel;
  // Starts a user-initiated update check later on the main thread; false when there is no updater.
  std::function<bool()> startUpdateCheck;
  std::function<std::string()> dataDir;                        // the data folder, created on access
  std::function<std::string(const std::string&)> resolvePath;  // the data-folder path rule
  std::function<bool()> verbose;                               // verbose bridge logging
  Logger log;                                                  // the application log
};

class ScriptMessageEntry {
 public:
  explicit ScriptMessageEntry(BridgeContext context);
  ~ScriptMessageEntry();

  ActionTable& actions() { return actions_; }
  // Where the main web view hands every script message.
  ScriptMessageRouter& router() { return *router_; }
  // The process's notifier: the launch sequence calls setup() on it.
  NativeNotifier& notifier() { return *notifier_; }
  // openExternalGuarded(), also for the main web view's new-window requests.
  LinkGuard& linkGuard() { return *linkGuard_; }
  FileActions& fileActions() { return *files_; }

 private:
  BridgeContext context_;
  ActionTable actions_;
  std::unique_ptr<NativeNotifier> notifier_;
  std::unique_ptr<LinkGuard> linkGuard_;
  std::unique_ptr<FileActions> files_;
  std::unique_ptr<LegacyActions> legacy_;
  std::unique_ptr<NamespacedDispatcher> dispatcher_;
  std::unique_ptr<ScriptMessageRouter> router_;
};

}  // namespace zq
