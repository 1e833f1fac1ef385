/*
 * Asks the cookie service for a token address, judges the answer as cookies or an error, and hands
 * that to the completion.
 */
#include "agent/zav_token_exchange.h"

namespace zq {

ZavExchangeError ZavTokenCookieExchange::noCookieError(int status) {
  return ZavExchangeError{.code = status,
                          .description = "ZAV token 未返回认证 Cookie（HTTP " + std::to_string(status) + "）"};
}

ZavExchangeResult ZavTokenCookieExchange::judge(const TokenAddressAnswer& answer) {
  // Cookies are read only from a response, so they come with its status.
  if (!answer.cookies.empty()) return ZavAnswerCookies{.cookies = answer.cookies, .status = answer.status.value_or(0)};
  if (answer.transportError) return ZavExchangeError{.code = 0, .description = *answer.transportError};
  if (answer.status) return noCookieError(*answer.status);
  return ZavExchangeError{.code = ZavExchangeError::kNoResponse, .description = "ZAV token 交换没有返回 HTTP 响应"};
}

void ZavTokenCookieExchange::exchange(const std::string& tokenURL, const std::optional<std::string>& connectTo,
                                      std::function<void(ZavExchangeResult)> completion) {
  completion_ = std::move(completion);
  if (!service_) {
    finish(judge(TokenAddressAnswer{}));
    return;
  }
  // The callback holds a strong reference, so the exchange outlives a caller that drops its own.
  // The object must already be owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  service_->requestTokenAddress(tokenURL, connectTo,
                                [self](const TokenAddressAnswer& answer) { self->finish(judge(answer)); });
}

void ZavTokenCookieExchange::finish(ZavExchangeResult result) {
  if (finished_) return;
  finished_ = true;
  // Moved out before the call, so what the completion captured is released when this returns, even
  // if the exchange itself lives on.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(std::move(result));
}

}  // namespace zq
