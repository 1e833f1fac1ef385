// The host's answers to a WebKitGTK view's script dialogs, file inputs and new-window requests.
// Confirm, prompt and before-unload are answered here without a dialog (confirm false, prompt
// null, before-unload leaves), instead of WebKitGTK's own dialogs; alerts and file inputs go to
// the handlers; a new-window request is reported and never gets a view.
#pragma once

#include "platform/web_view_ui.h"

#include <webkit2/webkit2.h>

namespace zq {

// The handlers live as long as the view. A later call for the same view replaces them.
void connectWebViewUI(WebKitWebView* view, WebViewUIHandlers handlers);

}  // namespace zq
