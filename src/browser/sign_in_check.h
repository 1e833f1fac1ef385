// The check that a loopback page of the agent service did not take its sign-in: the service
// answers a request without a valid sign-in cookie with a page whose text holds a fixed phrase.
#pragma once

#include <string>

namespace zq {

// Only pages on loopback hosts (support/loopback_host.h) are checked: the agent service's, also
// when a sign-in opened it at the numeric address that answered in place of a name.
bool isSignInCheckHost(const std::string& host);

// The first 1200 UTF-16 code units of the page's visible body text ("" without a body).
extern const char* const kSignInCheckScript;

// True when the text holds "zav web authentication required" in any letter case.
bool showsSignInProblem(const std::string& bodyText);

constexpr const char* kSignInProblemCode = "zav_web_authentication_required";

}  // namespace zq
