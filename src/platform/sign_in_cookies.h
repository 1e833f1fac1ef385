// What the agent sign-in needs of the platform: one request of a token address, made outside the
// web views, and the installation of the cookies it answered with into the website data store
// that every web view shares. platform/linux does both with libsoup and WebKit's cookie manager.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zq {

// One cookie as the HTTP parser read it, already checked against the address it came from.
struct BrowserCookie {
  std::string name;
  std::string value;
  std::string domain;  // as the parser stored it (a leading "." for domain cookies)
  std::string path;
  std::optional<long long> expires;  // seconds since 1970; none for a session cookie
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "", "None", "Lax" or "Strict"
};

// The direct answer to a token address.
struct TokenAddressAnswer {
  std::optional<std::string> transportError;  // the transport's description, when it failed
  std::optional<int> status;                  // the HTTP status, when a response arrived
  std::vector<BrowserCookie> cookies;         // every Set-Cookie field that parsed, in order
};

class SignInCookieService {
 public:
  virtual ~SignInCookieService() = default;
  // GET of `url` without following redirects, without a cookie store and without a Cookie
  // header; 12 s per network operation and 15 s for the whole request. With `connectTo` (a
  // numeric address), the connection goes to that address on the address's port, whatever the
  // host of `url` resolves to; the request stays that of `url` (its Host header). Each Set-Cookie
  // field of the response (a redirect's included) is parsed on its own for `url`. Returns at
  // once; `done` runs once, later, on the main thread. Main thread.
  virtual void requestTokenAddress(const std::string& url, const std::optional<std::string>& connectTo,
                                   std::function<void(TokenAddressAnswer)> done) = 0;
  // Hands every cookie to the shared cookie store; `done` runs on the main thread once the store
  // has answered for each of them, with the number of them that the store would now send to
  // `address` (one it refused, e.g. one whose text is not UTF-8, an expired one, a Secure one
  // for an http address, one for another path, does not count). Main thread.
  virtual void installCookies(const std::vector<BrowserCookie>& cookies, const std::string& address,
                              std::function<void(size_t sendable)> done) = 0;
};

}  // namespace zq
