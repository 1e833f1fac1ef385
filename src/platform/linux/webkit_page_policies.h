// Answers that the web views without the bridge (browser windows, their popups, web panels) give
// to requests that WebKitGTK would otherwise meet with a download or with its own dialogs.
#pragma once

#include <webkit2/webkit2.h>

namespace zq {

// A response that the engine cannot show is not loaded (never downloaded: the load fails); an
// HTTP sign-in challenge goes on without credentials (the server's own answer shows); print
// requests show nothing.
void connectSilentPageAnswers(WebKitWebView* view);

}  // namespace zq
