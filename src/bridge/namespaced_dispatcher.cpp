#include "bridge/namespaced_dispatcher.h"

#include "bridge/reply_channels.h"
#include "capabilities/desktop/native_notifier.h"
#include "platform/clipboard.h"
#include "platform/dock_badge.h"
#include "platform/event_loop.h"
#include "support/graphemes.h"
#include "support/text_escape.h"

namespace zq {

const std::vector<std::string>& NamespacedDispatcher::actionNames() {
  static const std::vector<std::string> names = {
      "speech.transcribe",    "speech.start",      "speech.stop",        "app.fetchText",
      "fs.pickDirectory",     "fs.listDir",        "fs.readFile",        "fs.readFileBase64",
      "fs.writeFile",         "fs.mkdir",          "fs.renameFile",      "fs.deleteFile",
      "fs.getInfo",           "fs.writeFileBase64", "fs.copyFile",       "fs.copyDir",
      "shell.run",            "shell.cancelPath",  "shell.which",        "schedule.add",
      "schedule.remove",      "schedule.list",     "image.extractText",  "image.compress",
      "app.openFile",         "app.revealInFinder", "app.dataDir",       "app.openWebPanel",
      "app.openBrowserPanel", "app.startZavService", "app.readClipboard", "screen.perm",
      "screen.request",       "ui.appearance",     "showNotification",   "app.remoteStart",
      "app.remoteStop",       "app.remoteStatus",  "app.remoteRefresh",  "app.remoteRevoke",
      "app.dockBadge"};
  return names;
}

NamespacedDispatcher::NamespacedDispatcher(Services services) : s_(std::move(services)) {
  for (const auto& name : actionNames()) handlers_.emplace(name, Handler());
  registerHandler("app.dataDir", [this](const std::string& id, const Json&, const Json&) { dataDir(id); });
  registerHandler("app.readClipboard",
                  [this](const std::string& id, const Json&, const Json&) { readClipboard(id); });
  registerHandler("ui.appearance", [this](const std::string& id, const Json&, const Json&) { appearance(id); });
  registerHandler("showNotification", [this](const std::string& id, const Json& params, const Json&) {
    notifyUser(s_.notifier, s_.replies, id, params);
  });
  registerHandler("app.dockBadge",
                  [this](const std::string& id, const Json& params, const Json&) { dockBadge(id, params); });
}

bool NamespacedDispatcher::registerHandler(const std::string& action, Handler handler) {
  auto it = handlers_.find(action);
  if (it == handlers_.end()) return false;
  it->second = std::move(handler);
  return true;
}

void NamespacedDispatcher::setSpeechTranscribe(std::function<void(const std::string&, double)> handler) {
  registerHandler("speech.transcribe", [handler = std::move(handler)](const std::string& id, const Json& params,
                                                                      const Json&) {
    handler(id, transcribeSeconds(params));
  });
}

bool NamespacedDispatcher::hasHandler(const std::string& action) const {
  auto it = handlers_.find(action);
  return it != handlers_.end() && it->second;
}

double NamespacedDispatcher::transcribeSeconds(const Json& params) {
  return jsonNumber(params, "seconds").value_or(3.0);
}

Json NamespacedDispatcher::rewritePaths(const Json& params,
                                        const std::function<std::string(const std::string&)>& resolvePath) {
  Json rewritten = params;
  for (const char* key : {"path", "from", "to"}) {
    if (auto value = jsonString(rewritten, key)) rewritten[key] = resolvePath(*value);
  }
  return rewritten;
}

void NamespacedDispatcher::handleNativeBridge(const std::string& id, const std::string& action,
                                              const std::optional<Json>& params) {
  if (s_.verbose && s_.verbose() && s_.log) s_.log("[Bridge] action: " + escapeForLogLine(action));
  static const Json kNoParams;
  const Json& sent = params && params->is_object() ? *params : kNoParams;
  std::optional<Json> rewritten;
  if (action.starts_with("fs.") && sent.is_object()) rewritten = rewritePaths(sent, s_.resolvePath);
  auto it = handlers_.find(action);
  if (it == handlers_.end() || !it->second) {
    s_.replies.nativeBridgeCallback(id, std::nullopt, "不支持: " + action);
    return;
  }
  it->second(id, rewritten ? *rewritten : sent, sent);
}

void NamespacedDispatcher::appearance(const std::string& id) {
  bool dark = s_.prefersDark && s_.prefersDark();
  s_.replies.cb(id, Json{{"scheme", dark ? "dark" : "light"}});
}

void NamespacedDispatcher::readClipboard(const std::string& id) {
  // The clipboard owner answers asynchronously; the reply follows from its callback.
  ReplyChannels& replies = s_.replies;
  s_.clipboard.requestText([&replies, id](std::optional<std::string> text) {
    replies.cb(id, Json{{"text", sanitizeUtf8(text.value_or(""))}});
  });
}

void NamespacedDispatcher::dockBadge(const std::string& id, const Json& params) {
  std::string text = jsonString(params, "text").value_or("");
  std::string label = text.empty() ? std::string() : firstGraphemes(text, kBadgeCharacters);
  // Set before the reply leaves, so the page never hears back before the badge shows.
  s_.dockBadge.setLabel(label);
  s_.replies.cb(id, Json{{"text", text}});
}

void NamespacedDispatcher::dataDir(const std::string& id) {
  s_.replies.cb(id, Json{{"path", s_.dataDir ? s_.dataDir() : std::string()}});
}

}  // namespace zq
