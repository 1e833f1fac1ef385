/*
 * Adapts the application delegate to the set of references and callbacks the bridge works with.
 * The callbacks hold the delegate by reference and ask it afresh at each call, so port, fallback
 * level and updater are current; the delegate must outlive the context.
 */
#include "app/bridge_context.h"

#include "app/app_delegate.h"
#include "app/bundle.h"
#include "app/folders.h"
#include "app/update_checker.h"

namespace zq {

BridgeContext bridgeContextOf(AppDelegate& app) {
  return BridgeContext{
      .replies = app.replies(),
      .loop = app.loop(),
      .settings = app.settings(),
      .desktop = app.desktop(),
      .runInBackground = [&app](std::function<void()> task) { return app.runInBackground(std::move(task)); },
      .appVersion = [&app] { return app.bundle().infoString("CFBundleShortVersionString").value_or("?"); },
      .resourceDir = [&app] { return app.bundle().resourcePath(); },
      .currentPort = [&app] { return static_cast<int>(app.servingChain().currentPort()); },
      .fallbackLevel = [&app] { return app.servingChain().fallbackLevel(); },
      .startUpdateCheck =
          [&app] {
            // True means only that a check was queued on the loop. The updater is fetched again in
            // the posted step rather than carried over as a pointer.
            if (!app.updaterController()) return false;
            app.loop().post([&app] {
              if (UpdateChecker* updater = app.updaterController()) updater->checkForUpdates();
            });
            return true;
          },
      .dataDir = [] { return appDataDir(); },
      .resolvePath = [](const std::string& path) { return resolvePath(path); },
      .verbose = [&settings = app.settings()] { return verboseBridgeLog(settings); },
      .log = app.log()};
}

}  // namespace zq
