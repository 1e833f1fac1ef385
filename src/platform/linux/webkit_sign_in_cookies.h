// Agent sign-in over libsoup 3 and WebKit: the token address is requested with a session of its
// own (no cookie jar, no proxy, no redirects followed, and pinned to the checked address when
// given one), and the cookies of its answer go to the cookie manager of the host's web context,
// which every web view of the host uses.
#pragma once

#include "platform/sign_in_cookies.h"

namespace zq {

class WebKitSignInCookies : public SignInCookieService {
 public:
  static constexpr int kOperationTimeoutSeconds = 12;  // each network operation
  static constexpr int kRequestTimeoutSeconds = 15;    // the whole request
  static constexpr const char* kTimedOut = "The request timed out.";

  void requestTokenAddress(const std::string& url, const std::optional<std::string>& connectTo,
                           std::function<void(TokenAddressAnswer)> done) override;
  void installCookies(const std::vector<BrowserCookie>& cookies, const std::string& address,
                      std::function<void(size_t sendable)> done) override;

  // Every Set-Cookie field of `headers` parsed on its own for `uri` (soup's domain and path rules);
  // a field whose name or value holds bytes other than printable ASCII, and a cookie without
  // name and value, are left out.
  static std::vector<BrowserCookie> parseSetCookieFields(const std::vector<std::string>& fields,
                                                         const std::string& uri);
};

}  // namespace zq
