/*
 * Takes a request from the "nativeBridge" message, checks its id and action, looks the action up
 * in the table and runs the handler found there. The handler, not the dispatcher, sends the
 * successful reply, and the id travels with it so the page can match the answer. For "fs." actions
 * the path texts are made absolute on the way. The same class supplies a few small handlers of its
 * own, which addDispatcherActions puts into the table by reference, so the dispatcher must outlive
 * their use.
 */
#include "bridge/namespaced_dispatcher.h"

#include "bridge/reply_channels.h"
#include "platform/clipboard.h"
#include "platform/dock_badge.h"
#include "support/action_table.h"
#include "support/graphemes.h"
#include "support/text_escape.h"

#include <glib.h>

#include <cctype>

namespace zq {

NamespacedDispatcher::NamespacedDispatcher(Services services) : s_(std::move(services)) {}

std::string NamespacedDispatcher::newUUID() {
  // GLib allocates the text and the caller must release it with g_free. It comes in lower case,
  // hence the loop below; the cast to unsigned char is needed because toupper is undefined for
  // negative values.
  gchar* text = g_uuid_string_random();
  std::string uuid(text);
  g_free(text);
  for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return uuid;
}

Json NamespacedDispatcher::rewritePaths(const Json& params,
                                        const std::function<std::string(const std::string&)>& resolvePath) {
  // Works on a copy, because the caller also passes the parameters on as they were sent.
  Json rewritten = params;
  for (const char* key : {"path", "from", "to"}) {
    // Keys that are absent or hold no text are left alone and not added: {"from": "a.txt", "to":
    // 5} changes "from" only.
    if (auto value = jsonString(rewritten, key)) rewritten[key] = resolvePath(*value);
  }
  return rewritten;
}

void NamespacedDispatcher::handleMessage(const Json& body) {
  // The body itself, not the normalised parameters.
  std::optional<std::string> id = jsonString(body, "id");
  std::optional<std::string> action = jsonString(body, "action");
  if (!id || !action) {
    // A fresh id is used even if the body had a valid id and lacked just the action.
    s_.replies.nativeBridgeCallback(newUUID(), std::nullopt, "nativeBridge 参数格式错误");
    return;
  }
  handleNativeBridge(*id, *action, jsonObject(body, "params"));
}

void NamespacedDispatcher::handleNativeBridge(const std::string& id, const std::string& action,
                                              const std::optional<Json>& params) {
  if (s_.verbose && s_.verbose() && s_.log) s_.log("[Bridge] action: " + escapeForLogLine(action));
  static const Json kNoParams;
  // Missing or non-object parameters become one shared null value, so `sent` can be a reference
  // and nothing is copied.
  const Json& sent = params && params->is_object() ? *params : kNoParams;
  // Every "fs." name, listed or not, before the look-up: resolving may create the data folder.
  std::optional<Json> rewritten;
  if (action.starts_with("fs.") && sent.is_object()) rewritten = rewritePaths(sent, s_.resolvePath);
  const ActionTable::Row* row = s_.actions.find(ActionTable::Kind::Namespaced, action);
  if (!row || !row->handler) {
    s_.replies.nativeBridgeCallback(id, std::nullopt, "不支持: " + action);
    return;
  }
  // The handler gets the parameters twice: with absolute paths, then as the page sent them. For
  // actions outside "fs." both arguments are the same object.
  row->handler(id, rewritten ? *rewritten : sent, sent);
}

void NamespacedDispatcher::appearance(const std::string& id) {
  // Without a theme function the answer is "light".
  bool dark = s_.prefersDark && s_.prefersDark();
  s_.replies.cb(id, Json{{"scheme", dark ? "dark" : "light"}});
}

void NamespacedDispatcher::readClipboard(const std::string& id) {
  // The clipboard owner answers asynchronously; the reply follows from its callback.
  ReplyChannels& replies = s_.replies;
  // The callback captures the reply channels and the id but not `this`, so it does not depend on
  // the dispatcher still existing. A clipboard without text is answered with "".
  s_.clipboard.requestText([&replies, id](std::optional<std::string> text) {
    replies.cb(id, Json{{"text", sanitizeUtf8(text.value_or(""))}});
  });
}

void NamespacedDispatcher::dockBadge(const std::string& id, const Json& params) {
  std::string text = jsonString(params, "text").value_or("");
  // The cut counts graphemes, so a character made of several code points is not split. "123456"
  // shows as "1234", yet the reply returns the full "123456". Empty text gives an empty label.
  std::string label = text.empty() ? std::string() : firstGraphemes(text, kBadgeCharacters);
  // Set before the reply leaves, so the page never hears back before the badge shows.
  s_.dockBadge.setLabel(label);
  s_.replies.cb(id, Json{{"text", text}});
}

void NamespacedDispatcher::dataDir(const std::string& id) {
  s_.replies.cb(id, Json{{"path", s_.dataDir ? s_.dataDir() : std::string()}});
}

void addDispatcherActions(ActionTable& actions, NamespacedDispatcher& dispatcher) {
  auto& d = dispatcher;
  actions.onBody("nativeBridge", [&d](const Json& body) { d.handleMessage(body); });
  actions.onId("app.dataDir", [&d](const std::string& id) { d.dataDir(id); });
  actions.onId("app.readClipboard", [&d](const std::string& id) { d.readClipboard(id); });
  actions.onId("ui.appearance", [&d](const std::string& id) { d.appearance(id); });
  actions.onParams("app.dockBadge", [&d](const std::string& id, const Json& params) { d.dockBadge(id, params); });
}

}  // namespace zq
