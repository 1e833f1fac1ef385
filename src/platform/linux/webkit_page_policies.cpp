#include "platform/linux/webkit_page_policies.h"

namespace zq {
namespace {

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // navigations and new windows: the default
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response)) webkit_policy_decision_use(decision);
  else webkit_policy_decision_ignore(decision);  // the load fails: "Frame load was interrupted"
  return TRUE;
}

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return TRUE;  // no text set: the page's prompt() gets null
    default:
      return FALSE;
  }
}

gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

}  // namespace

void connectSilentPageAnswers(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
  g_signal_connect(view, "authenticate", G_CALLBACK(onAuthenticate), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(onPrint), nullptr);
}

PendingScriptDialog::PendingScriptDialog(WebKitScriptDialog* dialog) : dialog_(webkit_script_dialog_ref(dialog)) {}

PendingScriptDialog::~PendingScriptDialog() { close(); }

void PendingScriptDialog::close() {
  if (!dialog_) return;
  WebKitScriptDialog* dialog = dialog_;
  dialog_ = nullptr;
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
}

std::function<void()> PendingScriptDialogs::hold(WebKitScriptDialog* dialog) {
  auto pending = std::make_shared<PendingScriptDialog>(dialog);
  std::erase_if(dialogs_, [](const auto& weak) { return weak.expired(); });
  dialogs_.push_back(pending);
  // The answer owns the dialog: answering, or dropping the answer unanswered, closes it.
  return [pending] { pending->close(); };
}

void PendingScriptDialogs::closeAll() {
  for (auto& weak : dialogs_) {
    if (auto pending = weak.lock()) pending->close();
  }
  dialogs_.clear();
}

}  // namespace zq
