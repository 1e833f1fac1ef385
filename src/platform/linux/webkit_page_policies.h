// Answers that every web view without the bridge (browser windows, their popups, web panels) gives
// to requests that WebKitGTK would otherwise meet with its own dialogs or with a download.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <vector>

namespace zq {

// Connects the silent answers to `view`: a response that the engine cannot show is not loaded
// (never downloaded); confirm answers false, prompt null and leaving a page is allowed, without a
// dialog; an HTTP sign-in challenge goes on without credentials (the server's own answer shows);
// print requests show nothing. Alerts and file inputs are left to the caller's own handlers.
void connectSilentPageAnswers(WebKitWebView* view);

// An alert that a page waits on: close() answers it once (later calls do nothing). Closing every
// pending alert before its web view goes away keeps the engine from answering into a freed view.
class PendingScriptDialog {
 public:
  explicit PendingScriptDialog(WebKitScriptDialog* dialog);
  ~PendingScriptDialog();
  void close();

 private:
  WebKitScriptDialog* dialog_;
};

// The pending alerts of one web view.
class PendingScriptDialogs {
 public:
  // Takes a reference to the dialog; the returned function closes it once.
  std::function<void()> hold(WebKitScriptDialog* dialog);
  void closeAll();

 private:
  std::vector<std::weak_ptr<PendingScriptDialog>> dialogs_;
};

}  // namespace zq
