#include "bridge/reply_channels.h"

#include "platform/event_loop.h"
#include "platform/web_view.h"
#include "support/text_escape.h"

namespace zq {

ReplyChannels::ReplyChannels(EventLoop& loop, std::function<WebView*()> webView,
                             std::function<void(const std::string&)> log)
    : loop_(loop), webView_(std::move(webView)), log_(std::move(log)) {}

std::optional<std::string> ReplyChannels::namespacedScript(const std::string& id,
                                                           const std::optional<Json>& data,
                                                           const std::optional<std::string>& error) {
  Json reply = Json::object();
  reply["id"] = id;
  if (data) reply["data"] = *data;
  if (error) reply["error"] = *error;
  auto text = toCompactJson(reply);
  if (!text) return std::nullopt;
  return "window.__nativeBridgeCallback(" + *text + ")";
}

std::string ReplyChannels::escapeLegacyText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ReplyChannels::legacyScript(const std::string& method, bool success, const std::string& data,
                                        const std::string& error) {
  return "if(window._bridgeCallback)window._bridgeCallback('" + method + "'," +
         (success ? "true" : "false") + ",'" + escapeLegacyText(data) + "','" + escapeLegacyText(error) +
         "')";
}

void ReplyChannels::cb(const std::string& id, std::optional<Json> data, std::optional<std::string> error) {
  auto script = namespacedScript(id, data, error);
  if (!script) return;
  loop_.post([this, script = std::move(*script)] {
    if (WebView* view = webView_()) view->evaluateScript(script);
  });
}

void ReplyChannels::nativeBridgeCallback(const std::string& id, std::optional<Json> data,
                                         std::optional<std::string> error) {
  cb(id, std::move(data), std::move(error));
}

void ReplyChannels::callbackToJS(const std::string& method, bool success, const std::string& data,
                                 const std::string& error) {
  std::string script = legacyScript(method, success, sanitizeUtf8(data), sanitizeUtf8(error));
  loop_.post([this, script = std::move(script)] {
    WebView* view = webView_();
    if (!view) return;
    view->evaluateScript(script, [this](const ScriptResult& result) {
      if (result.error && log_) log_("[Bridge] cb失败: " + escapeForLogLine(*result.error));
    });
  });
}

}  // namespace zq
