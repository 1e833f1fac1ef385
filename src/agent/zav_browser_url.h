// Opening an agent-service address already signed in.
//
// The agent service signs a browser in through its token address
// ("http://127.0.0.1:PORT/?token=..."): its direct answer to that address carries the sign-in
// cookies. Before a browser window loads an address, prepareZAVBrowserURL() looks for a "token"
// query item. When there is one, the token address is requested once outside the web views, the
// cookies of the answer are installed into the website data store that every web view shares,
// and the caller gets the address without its token, to load signed in.
//
// Contract of ZavBrowserSignIn::prepareZAVBrowserURL(url, completion):
//  - Call it on the main thread with an absolute http(s) address.
//  - `completion` runs exactly once, with either `url` (the address to load) or `error` (the
//    failure's description, e.g. "ZAV token 未返回认证 Cookie（HTTP 401）"; callers prefix their
//    own text).
//  - No "token" item, or an empty one: synchronously, before the call returns, with the address
//    unchanged. The clean address cannot be formed: synchronously, with "无法生成 ZAV 认证后地址".
//  - Otherwise later, on the main thread: with the address without its token once every cookie
//    is installed and the cookie store would send at least one of them to that address, or with
//    the exchange's error. For a name that leads to loopback, the address handed back names the
//    loopback address that answered instead of the name (see the constructor).
//  - The token is never logged and never part of the address handed back.
//
// The application delegate owns the one instance: AppDelegate::zavBrowserSignIn().
#pragma once

#include "support/logger.h"

#include <functional>
#include <optional>
#include <string>

namespace zq {

class EventLoop;
class SignInCookieService;

struct PreparedBrowserURL {
  std::optional<std::string> url;    // the address to load; set exactly when `error` is not
  std::optional<std::string> error;  // the failure's description
};
using PreparedBrowserURLCompletion = std::function<void(PreparedBrowserURL)>;

class ZavBrowserSignIn {
 public:
  // `cookies` may be null (a backend without web views): every exchange then fails.
  // `log` writes one line to the application log. `loop` is the main thread's loop; with it, a
  // token address whose host is a name is first checked on the background workers: the name is
  // resolved as the request would resolve it, and when it leads to this machine's loopback, the
  // loopback addresses it gives are probed on the port. Exactly one must accept connections (with
  // two, the token could reach another program than the service: kAmbiguousLocalhostError; with
  // none, kNoLoopbackServiceError); the token request is then sent to that address and the
  // browser opens the clean address with the name replaced by it, so that nothing the name
  // resolves to later receives the token or the cookies. Without a loop (tests of the order of
  // work) there is no such check.
  ZavBrowserSignIn(SignInCookieService* cookies, Logger log, EventLoop* loop = nullptr);

  void prepareZAVBrowserURL(const std::string& url, PreparedBrowserURLCompletion completion);

  static constexpr const char* kAmbiguousLocalhostError =
      "ZAV 地址 localhost 同时指向 127.0.0.1 与 ::1 上的服务，未发送 token";
  static constexpr const char* kNoLoopbackServiceError = "ZAV 地址所指的本机地址上没有服务应答，未发送 token";
  static constexpr double kNameLookupSeconds = 12.0;   // the resolver's answer
  static constexpr double kAddressCheckSeconds = 2.0;  // the probes of its loopback addresses together

 private:
  SignInCookieService* cookies_;
  Logger log_;
  EventLoop* loop_;
};

// The address without any query item named "token" (exact, case-sensitive); the other items keep
// their order and spelling; a query left empty is dropped with its "?". An address without such an
// item comes back unchanged. nullopt when the address cannot be split or rebuilt.
std::optional<std::string> cleanZAVAuthenticatedURL(const std::string& url);

}  // namespace zq
