#include "browser/native_browser_window_controller.h"

#include "browser/browser_placement.h"
#include "browser/error_page.h"
#include "browser/sign_in_check.h"
#include "browser/web_address.h"

#include <algorithm>

namespace zq {

BrowserWindowSetup NativeBrowserWindowController::windowSetup(const std::string& title) {
  BrowserWindowSetup setup;
  setup.title = title;
  setup.addressPlaceholder = kAddressPlaceholder;
  setup.initialStatus = kReadyStatus;
  setup.backTip = "后退";
  setup.forwardTip = "前进";
  setup.reloadTip = "刷新";
  setup.homeTip = "首页";
  return setup;
}

NativeBrowserWindowController::NativeBrowserWindowController(WebWindowFactory& factory, const std::string& url,
                                                             const std::string& title, std::string homeURL)
    : homeURL_(std::move(homeURL)) {
  window_ = factory.makeBrowserWindow(*this, windowSetup(title));
  load(url);
}

NativeBrowserWindowController::~NativeBrowserWindowController() {
  alive_.end();
  // The window goes first: it must not report to a half-destroyed controller.
  window_.reset();
}

void NativeBrowserWindowController::open(const std::string& url) {
  load(url);
  hidden_ = false;
  window_->bringToFront();
}

void NativeBrowserWindowController::show(MainWindow* parent, bool side) {
  hidden_ = false;
  if (side && parent) {
    if (auto geometry = window_->dockingGeometry(*parent)) {
      window_->showDocked(*parent, dockedBrowserFrame(geometry->visible, geometry->parent));
      return;
    }
  }
  window_->showCentred();
}

void NativeBrowserWindowController::load(const std::string& url) {
  targetURL_ = url;
  showingError_ = false;
  window_->setAddressText(url);
  std::string host = hostOf(url);
  window_->setStatusText("正在加载 " + host + "…");
  window_->setTitle("正在打开 " + (host.empty() ? std::string("网页") : host) + kTitleSuffix);
  window_->loadURL(url, kLoadTimeoutSeconds);
}

void NativeBrowserWindowController::setLoadingStatus() {
  window_->setStatusText("正在加载 " + (targetURL_ ? hostOf(*targetURL_) : std::string()) + "…");
}

// ---- Toolbar --------------------------------------------------------------------------------

void NativeBrowserWindowController::goBack() { window_->goBack(); }
void NativeBrowserWindowController::goForward() { window_->goForward(); }
void NativeBrowserWindowController::reloadPage() { window_->reload(); }

void NativeBrowserWindowController::goHome() {
  if (auto home = WebAddress::parse(homeURL_)) load(home->text);
}

void NativeBrowserWindowController::loadAddress() {
  if (auto address = normalizedURL(window_->addressText())) {
    load(address->text);
  } else {
    window_->setStatusText(kInvalidAddressStatus);
  }
}

// ---- Navigation -----------------------------------------------------------------------------
// Every page of the window reports here, popups included: they drive the same spinner, status,
// address and title.

void NativeBrowserWindowController::didStartProvisionalNavigation(BrowserPageId) {
  window_->setSpinning(true);
  // The error page's own load keeps the failure text.
  if (!showingError_) setLoadingStatus();
}

void NativeBrowserWindowController::didFinish(BrowserPageId page) {
  window_->setSpinning(false);
  if (showingError_) {
    // The error page finished: the field shows the address that failed, not the error page's.
    if (targetURL_) window_->setAddressText(*targetURL_);
    return;
  }
  std::string current = window_->pageURL(page);
  auto reached = WebAddress::parse(current);
  if (reached) {
    targetURL_ = reached->text;
    window_->setAddressText(reached->text);
  }
  std::string title = window_->pageTitle(page);
  if (title.empty()) title = targetURL_ ? hostOf(*targetURL_) : std::string();
  if (title.empty()) title = kBrowserName;
  window_->setTitle(title + kTitleSuffix);
  window_->setStatusText(kLoadedStatus);
  if (reached && isSignInCheckHost(reached->host)) checkSignIn(page);
}

void NativeBrowserWindowController::checkSignIn(BrowserPageId page) {
  auto alive = alive_.watch();
  window_->evaluateScript(page, kSignInCheckScript, [this, alive](const ScriptResult& result) {
    if (alive.expired()) return;
    // An evaluation error, or a result that is not text, reads as an empty page.
    std::string text = result.failed() ? std::string() : result.string().value_or("");
    if (!showsSignInProblem(text)) return;
    window_->setStatusText(kSignInFailedStatus);
    window_->setTitle(kSignInFailedTitle);
    if (onPageProblem) onPageProblem(kSignInProblemCode);
  });
}

void NativeBrowserWindowController::didFail(BrowserPageId, const BrowserLoadError& error) { showFailure(error); }

void NativeBrowserWindowController::showFailure(const BrowserLoadError& error) {
  window_->setSpinning(false);
  if (error.cancelled) return;
  showingError_ = true;
  std::string failed = targetURL_ ? *targetURL_ : window_->pageURL(kBrowserMainPage);
  if (failed.empty()) failed = window_->addressText();
  window_->setAddressText(failed);
  window_->setTitle(kFailureTitle);
  window_->setStatusText(kFailureStatusPrefix + error.description);
  window_->loadHTML(browserErrorPage(failed, error.description));
}

// ---- Popups and closing ---------------------------------------------------------------------
// A popup's window and its web view share one id, so one list tracks both.

std::optional<BrowserPageId> NativeBrowserWindowController::createWebView(BrowserPageId opener,
                                                                          const std::optional<std::string>&) {
  if (popupWindows_.size() >= kMaxOpenPopups) {
    if (!popupRefusalReported_ && onPopupRefused) onPopupRefused(popupWindows_.size());
    popupRefusalReported_ = true;
    return std::nullopt;
  }
  // The engine itself loads the request (when it is not blank) into the web view returned here.
  BrowserPageId popup = window_->openPopup(opener, kPopupTitle, kPopupWidth, kPopupHeight);
  popupWindows_.push_back(popup);
  pendingPopup_ = popup;
  return popup;
}

void NativeBrowserWindowController::webViewDidClose(BrowserPageId page) {
  if (std::find(popupWindows_.begin(), popupWindows_.end(), page) == popupWindows_.end()) return;
  window_->closePopup(page);
}

bool NativeBrowserWindowController::windowShouldClose(BrowserPageId window) {
  if (window != kBrowserMainPage) return true;
  // The browser keeps its page, history and popups; open() or show() brings it back.
  window_->hide();
  hidden_ = true;
  if (onHidden) onHidden();
  return false;
}

void NativeBrowserWindowController::windowWillClose(BrowserPageId window) {
  auto closing = std::find(popupWindows_.begin(), popupWindows_.end(), window);
  if (closing == popupWindows_.end()) return;
  popupWindows_.erase(closing);
  if (pendingPopup_ == window) pendingPopup_.reset();
  popupRefusalReported_ = false;  // room again: a later refusal starts a new spell
}

void NativeBrowserWindowController::runJavaScriptAlert(BrowserPageId, const std::string& message,
                                                       std::function<void()> done) {
  // Alerts of popups too are sheets on the browser window, titled like it.
  window_->showAlertSheet(window_->title(), message, kAlertButton, std::move(done));
}

}  // namespace zq
