#include "bridge/script_message_router.h"

#include "bridge/legacy_actions.h"
#include "bridge/namespaced_dispatcher.h"
#include "bridge/reply_channels.h"
#include "support/text_escape.h"

#include <glib.h>

#include <cctype>

namespace zq {

ScriptMessageRouter::ScriptMessageRouter(LegacyActions& legacy, NamespacedDispatcher& dispatcher,
                                         ReplyChannels& replies, std::function<bool()> verbose,
                                         std::function<void(const std::string&)> log)
    : legacy_(legacy), dispatcher_(dispatcher), replies_(replies), verbose_(std::move(verbose)), log_(std::move(log)) {}

std::string ScriptMessageRouter::newUUID() {
  gchar* text = g_uuid_string_random();
  std::string uuid(text);
  g_free(text);
  for (char& c : uuid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return uuid;
}

void ScriptMessageRouter::didReceive(const std::string& name, const std::optional<Json>& body) {
  if (verbose_ && verbose_() && log_) log_("[Bridge] " + escapeForLogLine(name));
  if (name == "nativeBridge") {
    nativeBridge(body);
    return;
  }
  legacy_.handle(name, legacyParameters(body));
}

void ScriptMessageRouter::nativeBridge(const std::optional<Json>& body) {
  // The body itself, not the normalised parameters: only {id: text, action: text, params?} counts.
  std::optional<std::string> id, action;
  if (body) {
    id = jsonString(*body, "id");
    action = jsonString(*body, "action");
  }
  if (!id || !action) {
    replies_.nativeBridgeCallback(newUUID(), std::nullopt, "nativeBridge 参数格式错误");
    return;
  }
  std::optional<Json> params = jsonObject(*body, "params");
  dispatcher_.handleNativeBridge(*id, *action, params);
}

}  // namespace zq
