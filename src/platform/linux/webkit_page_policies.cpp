/*
 * Settles response policy, HTTP sign-in and print signals of a web view without showing anything;
 * a handler that returns TRUE has answered the signal and keeps WebKitGTK's default from running.
 */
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

gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  // Null credentials let the request continue unauthenticated instead of leaving it waiting.
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }

}  // namespace

// Call it once per view: each call connects another set of handlers.
void connectSilentPageAnswers(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "authenticate", G_CALLBACK(onAuthenticate), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(onPrint), nullptr);
}

}  // namespace zq
