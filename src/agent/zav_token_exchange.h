// One request of the agent service's token address, judged: the cookies it answered with, or the
// error the caller reports. One object per exchange; it completes exactly once.
#pragma once

#include "platform/sign_in_cookies.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zq {

struct ZavExchangeError {
  int code = 0;  // the HTTP status, or kNoResponse / kCleanURL; 0 for a transport failure
  std::string description;

  static constexpr int kNoResponse = 1;
  static constexpr int kCleanURL = 2;
};

// The cookies of an answer and its HTTP status.
struct ZavAnswerCookies {
  std::vector<BrowserCookie> cookies;  // never empty
  int status = 0;
};

using ZavExchangeResult = std::variant<ZavAnswerCookies, ZavExchangeError>;

class ZavTokenCookieExchange : public std::enable_shared_from_this<ZavTokenCookieExchange> {
 public:
  // `service` may be null: the exchange then ends as one that got no HTTP response.
  explicit ZavTokenCookieExchange(SignInCookieService* service) : service_(service) {}

  // Starts the request of `tokenURL` (connected to the numeric address `connectTo` when set) and
  // returns at once; `completion` runs once, on the main thread (synchronously only when there is
  // no service). The object keeps itself alive until then.
  void exchange(const std::string& tokenURL, const std::optional<std::string>& connectTo,
                std::function<void(ZavExchangeResult)> completion);

  // Cookies when the answer carried any (a transport error is ignored then); else the transport
  // error; else the error named after the HTTP status; else the no-response error.
  static ZavExchangeResult judge(const TokenAddressAnswer& answer);
  // The error of an answer with the HTTP `status` that signed nothing in.
  static ZavExchangeError noCookieError(int status);

 private:
  void finish(ZavExchangeResult result);

  SignInCookieService* service_;
  std::function<void(ZavExchangeResult)> completion_;
  bool finished_ = false;
};

}  // namespace zq
