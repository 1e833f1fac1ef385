/*
 * Builds the JavaScript that phone commands run in the page, as self-calling functions that catch
 * their own errors and return a short status string.
 */
#include "remote/page_commands.h"

#include "support/json.h"
#include "support/text_escape.h"

namespace zq {

std::string scriptJsonLiteral(const Json& value) { return escapeLineSeparators(toCompactJson(value).value_or("{}")); }

std::string sendMessageScript(const std::string& text) {
  // The text enters as an object literal and is used only as p.text, so quotes or line breaks in
  // it cannot end the script. _KX is tried only if __zqHost has no send function.
  return "(function(){try{var p=" + scriptJsonLiteral(Json{{"text", text}}) +
         ";var h=window.__zqHost;if(h&&typeof h.send==='function'){h.send(p.text);return 'host';}"
         "var k=window._KX;if(k&&typeof k.run==='function'){k.run(p.text);return 'kx';}"
         "return 'none';}catch(e){return 'err:'+String(e);}})()";
}

// "ok" is returned even if the frame is missing; only an exception gives "err".
const char* const kChatRouteScript =
    "(function(){try{var f=document.getElementById('zqUiFrame');"
    "if(f&&f.contentWindow){f.contentWindow.location.hash='#/chat';}return 'ok';}"
    "catch(e){return 'err';}})()";

const char* const kStopScript =
    "(function(){try{var h=window.__zqHost;if(h&&h.stop){h.stop();return 'ok';}return 'none';}"
    "catch(e){return 'err';}})()";

std::string approvalScript(bool approve) {
  const char* button = approve ? "zq-ap-ok" : "zq-ap-cancel";
  return std::string(
             "(function(){try{var f=document.getElementById('zqUiFrame');"
             "var d=f&&f.contentDocument;var b=d&&d.getElementById('") +
         button + "');if(b){b.click();return 'ok';}return 'none';}catch(e){return 'err';}})()";
}

// Matches whole words exactly, so the caller must trim and lower-case first: "Deny" would not
// count as a refusal.
bool isRefusalDecision(const std::string& decision) {
  return decision == "cancel" || decision == "no" || decision == "deny" || decision == "reject" ||
         decision == "false" || decision == "0";
}

}  // namespace zq
