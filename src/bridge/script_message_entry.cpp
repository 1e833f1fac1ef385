#include "bridge/script_message_entry.h"

#include "app/app_delegate.h"
#include "app/bundle.h"
#include "app/folders.h"
#include "app/update_checker.h"
#include "bridge/diagnose_report.h"
#include "bridge/legacy_actions.h"
#include "bridge/namespaced_dispatcher.h"
#include "bridge/script_message_router.h"
#include "capabilities/desktop/link_guard.h"
#include "capabilities/desktop/native_notifier.h"
#include "capabilities/files/file_actions.h"
#include "support/clock.h"

namespace zq {

BridgeContext ScriptMessageEntry::contextOf(AppDelegate& app) {
  return BridgeContext{
      app.replies(),
      app.loop(),
      app.settings(),
      app.desktop(),
      [&app](std::function<void()> task) { return app.runInBackground(std::move(task)); },
      [&app] { return app.bundle().infoString("CFBundleShortVersionString").value_or("?"); },
      [&app] { return app.bundle().resourcePath(); },
      [&app] { return static_cast<int>(app.servingChain().currentPort()); },
      [&app] { return app.servingChain().fallbackLevel(); },
      [&app] {
        if (!app.updaterController()) return false;
        app.loop().post([&app] {
          if (UpdateChecker* updater = app.updaterController()) updater->checkForUpdates();
        });
        return true;
      },
      app.log()};
}

ScriptMessageEntry::ScriptMessageEntry(AppDelegate& app) : ScriptMessageEntry(contextOf(app)) {}

ScriptMessageEntry::ScriptMessageEntry(BridgeContext context) : context_(std::move(context)) {
  BridgeContext& c = context_;
  Desktop& desktop = c.desktop;
  const Logger& log = c.log;
  SettingsStore& settings = c.settings;
  auto verbose = [&settings] { return verboseBridgeLog(settings); };

  notifier_ = std::make_unique<NativeNotifier>(desktop.notificationCenter());
  linkGuard_ = std::make_unique<LinkGuard>(
      Clock::system(), [] { return appDataDir() + "/" + LinkGuard::kLogName; },
      [&desktop](const std::string& uri) { desktop.openExternalURI(uri); });
  files_ = std::make_unique<FileActions>(c.replies, desktop.folderChooser(),
                                         [](const std::string& path) { return resolvePath(path); }, c.runInBackground);

  legacy_ = std::make_unique<LegacyActions>(LegacyActions::Services{
      c.replies, c.settings, *notifier_, *linkGuard_, desktop.freeStandingFolderChooser(), c.runInBackground,
      [&c](LegacyActions::Task task) { c.loop.post(std::move(task)); }, [] { return appDataDir(); }, c.appVersion,
      [&c] { return diagnoseReport({operatingSystemVersionText(), c.currentPort(), c.fallbackLevel(), c.resourceDir()}); },
      c.startUpdateCheck});

  dispatcher_ = std::make_unique<NamespacedDispatcher>(NamespacedDispatcher::Services{
      c.replies, c.loop, desktop.clipboard(), desktop.dockBadge(), *notifier_,
      [](const std::string& path) { return resolvePath(path); }, [] { return appDataDir(); },
      [&desktop] { return desktop.prefersDarkAppearance(); }, verbose, log});
  connectFileActions(*dispatcher_, *files_);

  router_ = std::make_unique<ScriptMessageRouter>(*legacy_, *dispatcher_, c.replies, verbose, log);
}

ScriptMessageEntry::~ScriptMessageEntry() = default;

void ScriptMessageEntry::didReceive(const std::string& name, const std::optional<Json>& body) {
  router_->didReceive(name, body);
}

void connectFileActions(NamespacedDispatcher& dispatcher, FileActions& files) {
  using Method = void (FileActions::*)(const std::string&, const Json&, const Json&);
  const std::pair<const char*, Method> actions[] = {
      {"fs.listDir", &FileActions::listDir},
      {"fs.readFile", &FileActions::readFile},
      {"fs.readFileBase64", &FileActions::readFileBase64},
      {"fs.writeFile", &FileActions::writeFile},
      {"fs.mkdir", &FileActions::makeDirectory},
      {"fs.renameFile", &FileActions::renameFile},
      {"fs.deleteFile", &FileActions::deleteFile},
      {"fs.getInfo", &FileActions::getFileInfo},
      {"fs.writeFileBase64", &FileActions::writeFileBase64},
      {"fs.copyFile", &FileActions::copyFileNative},
      {"fs.copyDir", &FileActions::copyDirNative},
  };
  for (const auto& [name, method] : actions) {
    dispatcher.registerHandler(name, [&files, method = method](const std::string& id, const Json& params,
                                                        const Json& sent) { (files.*method)(id, params, sent); });
  }
  dispatcher.registerHandler("fs.pickDirectory",
                               [&files](const std::string& id, const Json&, const Json&) { files.pickDir(id); });
}

}  // namespace zq
