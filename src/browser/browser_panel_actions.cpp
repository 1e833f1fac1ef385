/*
 * Checks the page's parameters, opens native windows in posted steps of the main loop and answers
 * by the call's id. A browser request passes through address completion and sign-in preparation
 * before showBrowser finds or makes the window for its reuse key. A web panel is made anew for
 * each accepted call and leaves its list after it closes. The posted steps test a watch on alive_
 * first, because this object may be gone when they run.
 */
#include "browser/browser_panel_actions.h"

#include "browser/native_browser_window_controller.h"
#include "browser/web_address.h"
#include "platform/browser_window.h"
#include "platform/event_loop.h"
#include "support/page_replies.h"
#include "support/text_escape.h"

namespace zq {

BrowserPanelActions::BrowserPanelActions(Services services) : s_(std::move(services)) {}

// Ends the token before the members go, so a posted step that runs afterwards finds it expired and
// returns without touching them.
BrowserPanelActions::~BrowserPanelActions() { alive_.end(); }

// Bad input and a failed sign-in are answered without opening a window. Success is answered only
// after showBrowser has run, and it carries the prepared address, not the one the page sent.
void BrowserPanelActions::openBrowserPanel(const std::string& id, const Json& params) {
  auto url = jsonString(params, "url");
  if (!url) {
    s_.replies.cb(id, std::nullopt, "缺少网址");
    return;
  }
  auto address = browserPanelURL(*url);
  if (!address) {
    s_.replies.cb(id, std::nullopt, NativeBrowserWindowController::kInvalidAddressStatus);
    return;
  }
  // Calls without a reuseKey share the one window kept under "default", and a call without `side`
  // asks for docking.
  std::string title = jsonString(params, "title").value_or(kDefaultBrowserTitle);
  std::string reuseKey = jsonString(params, "reuseKey").value_or(kDefaultReuseKey);
  bool side = jsonBool(params, "side").value_or(true);
  auto alive = alive_.watch();
  s_.prepareBrowserURL(address->text, [this, alive, id, title, reuseKey, side](PreparedBrowserURL prepared) {
    if (alive.expired()) return;
    if (!prepared.url) {
      s_.replies.cb(id, std::nullopt, "ZAV 浏览器认证失败：" + prepared.error.value_or(""));
      return;
    }
    // Window work always in a later step of the main loop, also when the address needed no
    // sign-in and the completion ran at once.
    s_.loop.post([this, alive, id, title, reuseKey, side, opened = *prepared.url] {
      // Checked a second time, as the object can be destroyed between the completion and this
      // step.
      if (alive.expired()) return;
      showBrowser(opened, title, reuseKey, side);
      s_.replies.cb(id, Json{{"opened", true}, {"url", opened}, {"native", true}});
    });
  });
}

void BrowserPanelActions::showBrowser(const std::string& address, const std::string& title, const std::string& reuseKey,
                                      bool side) {
  auto found = nativeBrowsers_.find(reuseKey);
  NativeBrowserWindowController* browser = nullptr;
  // Ranks the key as newest before the bounds are applied, so the window being opened is not the
  // one they close.
  browserUse_.use(reuseKey);
  if (found != nativeBrowsers_.end()) {
    browser = found->second.get();
    browser->open(address);  // the call's title is not used for an existing window
  } else {
    auto made = std::make_unique<NativeBrowserWindowController>(s_.windows, address, title, s_.homeURL);
    browser = made.get();
    nativeBrowsers_[reuseKey] = std::move(made);
  }
  // Only the path: the host, the query and the token stay out of the log.
  auto parsed = WebAddress::parse(address);
  s_.log("[ZAV] browser open key=" + escapeForLogLine(reuseKey) +
         " path=" + escapeForLogLine(parsed ? parsed->path : std::string()));
  auto alive = alive_.watch();
  browser->onPageProblem = [this, alive](const std::string& code) {
    if (!alive.expired()) s_.log("[ZAV] browser page problem: " + code);
  };
  browser->onPopupRefused = [this, alive](size_t open) {
    if (!alive.expired()) s_.log("[ZAV] browser popup refused: " + std::to_string(open) + " popups already open");
  };
  browser->onHidden = [this, alive] {
    // Later: the window is still inside its own close.
    s_.loop.post([this, alive] {
      // The bounds are worked out from the state at this later step, so a window shown again in
      // the meantime no longer counts as hidden.
      if (!alive.expired()) closeBrowsersBeyondBounds();
    });
  };
  browser->show(s_.mainWindow ? s_.mainWindow() : nullptr, side);
  closeBrowsersBeyondBounds();
}

// Runs two passes, the second on what the first left. With 5 hidden and 10 visible windows, the
// first closes the 2 least recently opened hidden ones; 13 remain, so the second closes the least
// recently opened of those, hidden or not.
void BrowserPanelActions::closeBrowsersBeyondBounds() {
  // Drops the key from both containers: one left in browserUse_ would still be counted and push
  // out another window too early.
  auto close = [this](const std::string& key) {
    nativeBrowsers_.erase(key);  // the window, its popups and its web process go with it
    browserUse_.forget(key);
    s_.log("[ZAV] browser closed key=" + escapeForLogLine(key));
  };
  // beyond() returns copies of the keys, so `close` may change browserUse_ while the loop runs.
  for (const auto& key : browserUse_.beyond(kMaxHiddenBrowsers, [this](const std::string& key) {
         auto found = nativeBrowsers_.find(key);
         return found != nativeBrowsers_.end() && found->second->hidden();
       })) {
    close(key);
  }
  for (const auto& key : browserUse_.beyond(kMaxBrowserWindows, [](const std::string&) { return true; })) close(key);
}

// Takes the address as sent, with no scheme added: "example.com" is answered as invalid here,
// while openBrowserPanel would complete it.
void BrowserPanelActions::openWebPanel(const std::string& id, const Json& params) {
  auto url = jsonString(params, "url");
  auto address = url ? WebAddress::parse(*url) : std::nullopt;
  if (!address || !address->isHTTP()) {
    s_.replies.cb(id, std::nullopt, "无效网址");
    return;
  }
  auto alive = alive_.watch();
  s_.loop.post([this, alive, id, params, text = address->text] {
    if (alive.expired()) return;
    // Identifies the entry to onClosed, which is set before the panel exists; a position in the
    // vector would shift as other panels close.
    unsigned panelId = ++lastPanelId_;
    WebPanelSetup setup;
    setup.title = jsonString(params, "title").value_or(kDefaultPanelTitle);
    setup.url = text;
    if (s_.panelUIHandlers) setup.ui = s_.panelUIHandlers();
    setup.onProvisionalFailure = [this, alive](const std::string& failingURL, const std::string& error) {
      if (!alive.expired() && s_.provisionalFailure) s_.provisionalFailure(failingURL, error);
    };
    setup.onClosed = [this, alive, panelId] {
      // Forgotten in a later step: the window is still inside its own close.
      s_.loop.post([this, alive, panelId] {
        if (alive.expired()) return;
        std::erase_if(auxiliaryWebWindows_, [panelId](const auto& entry) { return entry.first == panelId; });
      });
    };
    auxiliaryWebWindows_.emplace_back(panelId, s_.windows.openWebPanel(std::move(setup)));
    s_.replies.cb(id, Json{{"opened", true}, {"url", text}});
  });
}

}  // namespace zq
