// The UI's own commands, run by the menu inside the UI's frame of the host page.
#pragma once

#include <string>

namespace zq {

class WebView;

// Shows the conversation route and focuses the first text area.
extern const char* const kNewChatUIScript;
// Shows the settings route.
extern const char* const kSettingsUIScript;

// Runs `code` through the own eval of the first iframe (in document order) whose window has a
// truthy ZQApp; answers true when one did, false when none has it or reading a frame throws.
std::string uiFrameEvalScript(const std::string& code);

// Starts uiFrameEvalScript(code) in the main web view, result dropped; false (nothing evaluated)
// when there is no web view.
bool evalJSInUI(WebView* webView, const std::string& code);

}  // namespace zq
