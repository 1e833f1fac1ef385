/*
 * Answers the web view's requests for alerts, file choosers and new windows. handlers() bundles
 * three callbacks that forward to the methods below; dialogs are posted to the loop, while
 * new-window requests are decided at once.
 */
#include "app/host_dialogs.h"

#include "platform/alerts.h"
#include "platform/event_loop.h"
#include "support/ascii_text.h"
#include "support/text_escape.h"

#include <glib.h>

namespace zq {

HostDialogs::HostDialogs(Services services)
    : loop_(services.loop),
      alerts_(services.alerts),
      panel_(services.panel),
      openExternalGuarded_(std::move(services.openExternalGuarded)),
      log_(std::move(services.log)) {}

// The callbacks capture this object, so it must outlive every use of the returned handlers.
WebViewUIHandlers HostDialogs::handlers() {
  WebViewUIHandlers handlers;
  handlers.alert = [this](const std::string& message, std::function<void()> done) {
    runJavaScriptAlertPanel(message, std::move(done));
  };
  handlers.openPanel = [this](bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) {
    runOpenPanel(multiple, std::move(done));
  };
  handlers.newWindow = [this](const NewWindowRequest& request) { createWebView(request); };
  return handlers;
}

// The alert and the panel open in a later main-loop step, so the web engine's call returns first.
void HostDialogs::runJavaScriptAlertPanel(const std::string& message, std::function<void()> done) {
  // The message is copied and done is moved into the task, because the caller's arguments may be
  // gone when it runs.
  loop_.post(
      [this, message, done = std::move(done)]() mutable { alerts_.showAlert(message, "确定", std::move(done)); });
}

void HostDialogs::runOpenPanel(bool multiple, std::function<void(std::optional<std::vector<std::string>>)> done) {
  loop_.post([this, multiple, done = std::move(done)]() mutable { panel_.chooseFiles(multiple, std::move(done)); });
}

bool HostDialogs::isExternalLinkScheme(const std::string& url) {
  // GLib returns a newly allocated string, or null when the text has no valid scheme, as with
  // "page.html". Lower-casing the copy lets "HTTPS:" pass like "https:".
  char* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return false;
  const std::string lower = asciiLower(scheme);
  g_free(scheme);
  return lower == "http" || lower == "https" || lower == "mailto";
}

void HostDialogs::createWebView(const NewWindowRequest& request) {
  if (request.url.empty()) return;
  if (!request.userLinkActivation) {
    // The address is text from the page, so it is escaped to stay within one log line.
    log_("[Blocked] non-user window.open: " + escapeForLogLine(request.url));
    return;
  }
  // Other schemes would hand the page's links to whatever program claims them.
  if (!isExternalLinkScheme(request.url)) {
    log_("[Blocked] link scheme not allowed: " + escapeForLogLine(request.url));
    return;
  }
  openExternalGuarded_(request.url);
}

}  // namespace zq
