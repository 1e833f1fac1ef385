#include "browser/sign_in_check.h"

#include "support/loopback_host.h"

#include <unicode/unistr.h>

namespace zq {

const char* const kSignInCheckScript = "document.body ? String(document.body.innerText||'').slice(0,1200) : ''";

bool isSignInCheckHost(const std::string& host) { return isLoopbackHost(host); }

bool showsSignInProblem(const std::string& bodyText) {
  // Full case folding, so that letters outside ASCII compare as people read them.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(bodyText);
  static const icu::UnicodeString phrase = icu::UnicodeString::fromUTF8("zav web authentication required").foldCase();
  return text.foldCase().indexOf(phrase) >= 0;
}

}  // namespace zq
