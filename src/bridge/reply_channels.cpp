/*
 * Turns replies into script text and has the main web view evaluate it. Both public forms first
 * build their complete script on the calling thread, then pass through evaluate, which runs it at
 * once on the main thread or posts it to the loop from any other. The web view is looked up at the
 * moment of evaluation, and a reply is dropped if there is none. Posted work refers back to this
 * object, so it must outlive the loop's pending tasks.
 */
#include "bridge/reply_channels.h"

#include "platform/event_loop.h"
#include "platform/web_view.h"
#include "support/text_escape.h"

#include <string_view>

namespace zq {

ReplyChannels::ReplyChannels(EventLoop& loop, std::function<WebView*()> webView, Logger log)
    : loop_(loop), webView_(std::move(webView)), log_(std::move(log)) {}

std::optional<std::string> ReplyChannels::namespacedScript(const std::string& id, const std::optional<Json>& data,
                                                           const std::optional<std::string>& error) {
  // The reply object written member by member, in the key order of its own dump (data, error,
  // id), so the data is neither copied into an object nor the text into the script again.
  std::optional<std::string> dataText;
  // The assignment inside the condition is intended: data that cannot be serialised voids the
  // whole reply. Absent data leaves the member out, whereas a JSON null is written as "data":null.
  if (data && !(dataText = toCompactJson(*data))) return std::nullopt;
  std::optional<std::string> errorText = error ? toCompactJson(Json(*error)) : std::nullopt;
  std::optional<std::string> idText = toCompactJson(Json(id));
  if (!idText || (error && !errorText)) return std::nullopt;
  constexpr std::string_view head = "window.__nativeBridgeCallback({", tail = "})";
  std::string script;
  // The added numbers are the fixed characters around each value: "data": and its comma make 8,
  // "error": and its comma 9, and "id": without a comma 5. Change them together with the appends
  // below.
  script.reserve(head.size() + (dataText ? dataText->size() + 8 : 0) + (errorText ? errorText->size() + 9 : 0) +
                 idText->size() + 5 + tail.size());
  script += head;
  if (dataText) script.append("\"data\":").append(*dataText).append(1, ',');
  if (errorText) script.append("\"error\":").append(*errorText).append(1, ',');
  // The id is written in every reply and comes last, so the commas after the optional members
  // never trail. An error "x" for id "7" ends as {"error":"x","id":"7"}.
  script.append("\"id\":").append(*idText).append(tail);
  return script;
}

std::string ReplyChannels::legacyScript(const std::string& method, bool success, const std::string& data,
                                        const std::string& error) {
  // The leading test makes the script do nothing on a page that has not defined the callback,
  // where a plain call would throw.
  return "if(window._bridgeCallback)window._bridgeCallback('" + method + "'," + (success ? "true" : "false") + ",'" +
         escapeBackslashSingleQuoteAndLineBreaks(data) + "','" + escapeBackslashSingleQuoteAndLineBreaks(error) + "')";
}

void ReplyChannels::cb(const std::string& id, std::optional<Json> data, std::optional<std::string> error) {
  auto script = namespacedScript(id, data, error);
  if (!script) return;
  evaluate(std::move(*script), {});
}

void ReplyChannels::nativeBridgeCallback(const std::string& id, std::optional<Json> data,
                                         std::optional<std::string> error) {
  cb(id, std::move(data), std::move(error));
}

void ReplyChannels::callbackToJS(const std::string& method, bool success, const std::string& data,
                                 const std::string& error) {
  // Evaluation errors are logged for legacy replies only; cb passes an empty completion.
  evaluate(legacyScript(method, success, sanitizeUtf8(data), sanitizeUtf8(error)), [this](const ScriptResult& result) {
    if (result.error && log_) log_("[Bridge] cb失败: " + escapeForLogLine(*result.error));
  });
}

void ReplyChannels::evaluate(std::string script, ScriptCompletion done) {
  // A reply made on the main thread leaves at once; a pass through the loop would only delay it.
  if (loop_.isMainThread()) {
    if (WebView* view = webView_()) view->evaluateScript(script, std::move(done));
    return;
  }
  // The lambda is mutable so that `done` can be moved out of it. webView_ is called inside, not
  // before posting, because it may be asked on the main thread only.
  loop_.post([this, script = std::move(script), done = std::move(done)]() mutable {
    if (WebView* view = webView_()) view->evaluateScript(script, std::move(done));
  });
}

}  // namespace zq
