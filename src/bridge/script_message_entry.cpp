/*
 * Builds the parts of the bridge in order of dependence and connects their handlers to one action
 * table. The notifier, link guard and file actions come first, then the legacy actions and the
 * dispatcher, then the router through which messages enter. Many of these parts hold references to
 * the context, the table or each other, so the entry must stay in place while they are in use. The
 * rows are connected last, once the objects behind them exist.
 */
#include "bridge/script_message_entry.h"

#include "bridge/bridge_actions.h"
#include "bridge/diagnose_report.h"
#include "bridge/legacy_actions.h"
#include "bridge/namespaced_dispatcher.h"
#include "bridge/reply_channels.h"
#include "bridge/script_message_router.h"
#include "capabilities/desktop/link_guard.h"
#include "capabilities/desktop/native_notifier.h"
#include "capabilities/desktop/notification_action_rows.h"
#include "capabilities/files/file_action_rows.h"
#include "capabilities/files/file_actions.h"
#include "platform/desktop.h"
#include "platform/event_loop.h"
#include "support/clock.h"

namespace zq {

ScriptMessageEntry::ScriptMessageEntry(BridgeContext context)
    : context_(std::move(context)), actions_(bridgeActionTable()) {
  // Refers to the member, not the constructor's argument, which has been moved from. The lambdas
  // below keep this reference and run long after the constructor has returned.
  BridgeContext& c = context_;
  Desktop& desktop = c.desktop;

  notifier_ = std::make_unique<NativeNotifier>(desktop.notificationCenter());
  // The log path is put together whenever the guard asks for it, so building the guard does not
  // itself call dataDir, which may create the folder.
  linkGuard_ = std::make_unique<LinkGuard>(
      Clock::system(), [&c] { return c.dataDir() + "/" + LinkGuard::kLogName; },
      [&desktop](const std::string& uri) { desktop.openExternalURI(uri); });
  files_ = std::make_unique<FileActions>(c.replies, desktop.folderChooser(), c.resolvePath, c.runInBackground);

  legacy_ = std::make_unique<LegacyActions>(LegacyActions::Services{
      .replies = c.replies,
      .settings = c.settings,
      .linkGuard = *linkGuard_,
      .folderChooser = desktop.freeStandingFolderChooser(),
      .runInBackground = c.runInBackground,
      .postToMain = [&c](LegacyActions::Task task) { c.loop.post(std::move(task)); },
      .dataDir = c.dataDir,
      .appVersion = c.appVersion,
      .diagnoseReport =
          [&c] {
            // The facts are read when the diagnosis is requested, so the port is the current one.
            // They are filled by position: port and fallback level are both int, and swapping them
            // would still compile.
            return diagnoseReport({operatingSystemVersionText(), c.currentPort(), c.fallbackLevel(), c.resourceDir()});
          },
      .startUpdateCheck = c.startUpdateCheck});

  // The dispatcher keeps a reference to the table and searches it per request, so it can be built
  // before the rows are connected and also finds those added later through actions().
  dispatcher_ = std::make_unique<NamespacedDispatcher>(
      NamespacedDispatcher::Services{.actions = actions_,
                                     .replies = c.replies,
                                     .clipboard = desktop.clipboard(),
                                     .dockBadge = desktop.dockBadge(),
                                     .resolvePath = c.resolvePath,
                                     .dataDir = c.dataDir,
                                     .prefersDark = [&desktop] { return desktop.prefersDarkAppearance(); },
                                     .verbose = c.verbose,
                                     .log = c.log});

  router_ = std::make_unique<ScriptMessageRouter>(actions_, c.replies, c.verbose, c.log);

  addDispatcherActions(actions_, *dispatcher_);
  addLegacyActions(actions_, *legacy_);
  addFileActions(actions_, *files_);
  addNotificationActions(actions_, *notifier_, c.replies);
}

// Defined here because the header only forward-declares the parts, and unique_ptr needs their
// complete types to delete them. Members go in reverse order of declaration, so the legacy
// actions, which cut their lifeline, are destroyed before the link guard they refer to.
ScriptMessageEntry::~ScriptMessageEntry() = default;

}  // namespace zq
