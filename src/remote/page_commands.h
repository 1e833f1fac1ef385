// The scripts a phone's commands run in the main web view, and the text rules applied before.
// Text from a phone reaches the page only as JSON data, never as script.
#pragma once

#include "support/json_fwd.h"

#include <string>

namespace zq {

// Compact JSON for embedding in a script: U+2028 and U+2029 are escaped as well, so the literal is
// valid script in every engine. "{}" when the value cannot be serialised.
std::string scriptJsonLiteral(const Json& value);

// Calls __zqHost.send(text) or _KX.run(text); answers "host", "kx", "none" or "err:" + error.
std::string sendMessageScript(const std::string& text);
// Shows the conversation route in the UI frame; answers "ok" or "err".
extern const char* const kChatRouteScript;
// Calls __zqHost.stop(); answers "ok", "none" or "err".
extern const char* const kStopScript;
// Clicks the approve or refuse button of the approval prompt; answers "ok", "none" or "err".
std::string approvalScript(bool approve);

// A trimmed, lower-cased decision that refuses: "cancel", "no", "deny", "reject", "false", "0".
bool isRefusalDecision(const std::string& decision);

}  // namespace zq
