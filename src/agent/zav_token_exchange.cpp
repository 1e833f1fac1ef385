#include "agent/zav_token_exchange.h"

namespace zq {

ZavExchangeResult ZavTokenCookieExchange::judge(const TokenAddressAnswer& answer) {
  if (!answer.cookies.empty()) return answer.cookies;
  if (answer.transportError) return ZavExchangeError{0, *answer.transportError};
  if (answer.status) {
    return ZavExchangeError{*answer.status,
                            "ZAV token 未返回认证 Cookie（HTTP " + std::to_string(*answer.status) + "）"};
  }
  return ZavExchangeError{ZavExchangeError::kNoResponse, "ZAV token 交换没有返回 HTTP 响应"};
}

void ZavTokenCookieExchange::exchange(const std::string& tokenURL,
                                      std::function<void(ZavExchangeResult)> completion) {
  completion_ = std::move(completion);
  if (!service_) {
    finish(judge(TokenAddressAnswer{}));
    return;
  }
  auto self = shared_from_this();
  service_->requestTokenAddress(tokenURL, [self](TokenAddressAnswer answer) { self->finish(judge(answer)); });
}

void ZavTokenCookieExchange::finish(ZavExchangeResult result) {
  if (finished_) return;
  finished_ = true;
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(std::move(result));
}

}  // namespace zq
