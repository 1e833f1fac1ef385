/*
 * Builds scripts that reach into an iframe of the host page and starts them in the web view.
 */
#include "app/ui_commands.h"

#include "platform/web_view.h"
#include "support/text_escape.h"

namespace zq {

const char* const kNewChatUIScript =
    "try{if(window.ZQApp){window.ZQApp.navigate('chat');}var b=document.querySelector('textarea');if(b){b.focus();}}"
    "catch(e){}";
const char* const kSettingsUIScript = "try{window.ZQApp&&window.ZQApp.navigate('settings');}catch(e){}";

std::string uiFrameEvalScript(const std::string& code) {
  return "(function(){try{var f=document.querySelectorAll('iframe');for(var i=0;i<f.length;i++){var "
         "w=f[i].contentWindow;if(w&&w.ZQApp){w.eval(" +
         doubleQuotedScriptLiteral(code) + ");return true;}}return false;}catch(e){return false;}})()";
}

bool evalJSInUI(WebView* webView, const std::string& code) {
  if (!webView) return false;
  webView->evaluateScript(uiFrameEvalScript(code), {});
  return true;
}

}  // namespace zq
