#include "app/ui_commands.h"

#include "platform/web_view.h"

namespace zq {

const char* const kNewChatUIScript =
    "try{if(window.ZQApp){window.ZQApp.navigate('chat');}var b=document.querySelector('textarea');if(b){b.focus();}}"
    "catch(e){}";
const char* const kSettingsUIScript = "try{window.ZQApp&&window.ZQApp.navigate('settings');}catch(e){}";

namespace {

// The code as a double-quoted script string.
std::string stringLiteral(const std::string& code) {
  std::string out = "\"";
  for (char c : code) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string uiFrameEvalScript(const std::string& code) {
  return "(function(){try{var f=document.querySelectorAll('iframe');for(var i=0;i<f.length;i++){var "
         "w=f[i].contentWindow;if(w&&w.ZQApp){w.eval(" +
         stringLiteral(code) + ");return true;}}return false;}catch(e){return false;}})()";
}

bool evalJSInUI(WebView* webView, const std::string& code) {
  if (!webView) return false;
  webView->evaluateScript(uiFrameEvalScript(code), {});
  return true;
}

}  // namespace zq
