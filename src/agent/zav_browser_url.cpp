#include "agent/zav_browser_url.h"

#include "agent/loopback_ports.h"
#include "agent/zav_token_exchange.h"
#include "platform/event_loop.h"
#include "support/background_workers.h"
#include "support/clock.h"
#include "support/loopback_host.h"
#include "support/url_decode.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace zq {
namespace {

constexpr const char* kTokenItem = "token";

// An address cut around its query: everything before "?", the raw query items, and the fragment
// with its "#".
struct QuerySplit {
  std::string head;
  std::optional<std::vector<std::string>> items;  // none when the address has no "?"
  std::string fragment;
};

std::optional<QuerySplit> splitQuery(const std::string& url) {
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_ENCODED, nullptr)) return std::nullopt;
  QuerySplit split;
  size_t hash = url.find('#');
  std::string rest = url.substr(0, hash);
  if (hash != std::string::npos) split.fragment = url.substr(hash);
  size_t question = rest.find('?');
  split.head = rest.substr(0, question);
  if (question == std::string::npos) return split;
  std::vector<std::string> items;
  std::string query = rest.substr(question + 1);
  size_t start = 0;
  for (;;) {
    size_t amp = query.find('&', start);
    items.push_back(query.substr(start, amp - start));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  split.items = std::move(items);
  return split;
}

// Names and values compare decoded; an escape that does not decode leaves the text as written.
std::string decoded(const std::string& text) { return percentDecode(text, EscapedNul::Keep).value_or(text); }

std::string itemName(const std::string& item) { return decoded(item.substr(0, item.find('='))); }

std::optional<std::string> itemValue(const std::string& item) {
  size_t eq = item.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return decoded(item.substr(eq + 1));
}

// The value of the first "token" item; none when the address has no such item or no value.
std::optional<std::string> tokenValue(const std::string& url) {
  auto split = splitQuery(url);
  if (!split || !split->items) return std::nullopt;
  for (const auto& item : *split->items) {
    if (itemName(item) == kTokenItem) return itemValue(item);
  }
  return std::nullopt;
}

struct HostAndPort {
  std::string host;     // "" when the address has none; IPv6 without brackets
  int port = 0;         // 0 when the address names none
  int connectPort = 0;  // the port named, or the scheme's own
};

HostAndPort hostAndPort(const std::string& url) {
  char* scheme = nullptr;
  char* host = nullptr;
  int port = -1;
  g_uri_split(url.c_str(), G_URI_FLAGS_ENCODED, &scheme, nullptr, &host, &port, nullptr, nullptr, nullptr, nullptr);
  HostAndPort out{.host = host ? host : "", .port = port > 0 ? port : 0};
  out.connectPort = out.port ? out.port : (scheme && g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80);
  g_free(scheme);
  g_free(host);
  return out;
}

// `url` with its host replaced by the numeric `address` (bracketed when IPv6); nullopt when it
// cannot be rebuilt.
std::optional<std::string> withHost(const std::string& url, const std::string& address) {
  char *scheme = nullptr, *userinfo = nullptr, *host = nullptr, *path = nullptr, *query = nullptr, *fragment = nullptr;
  int port = -1;
  if (!g_uri_split(url.c_str(), G_URI_FLAGS_ENCODED, &scheme, &userinfo, &host, &port, &path, &query, &fragment,
                   nullptr)) {
    return std::nullopt;
  }
  char* joined = g_uri_join(G_URI_FLAGS_ENCODED, scheme, userinfo, address.c_str(), port, path, query, fragment);
  std::optional<std::string> out;
  if (joined) out = joined;
  for (char* part : {scheme, userinfo, host, path, query, fragment, joined}) g_free(part);
  return out;
}

// Where the token request may go, as the check of the address's host found it.
struct AddressCheck {
  enum class Outcome {
    AsAddressed,  // an IP literal, or a name that does not lead to loopback: the request as addressed
    Pinned,       // one loopback address answered: `address`
    Ambiguous,    // several answered
    NoAnswer,     // none answered
    Failed,       // the name did not resolve: `error`
  } outcome = Outcome::AsAddressed;
  std::string address;
  std::string error;
};

// On a background worker: the host as the request would resolve it, and its loopback addresses
// probed on the port.
AddressCheck checkAddress(const std::string& host, int port) {
  HostAddresses found = lookUpHost(host, deadlineAfter(ZavBrowserSignIn::kNameLookupSeconds));
  if (found.error) return AddressCheck{.outcome = AddressCheck::Outcome::Failed, .address = "", .error = *found.error};
  std::vector<std::string> loopback;
  for (const auto& address : found.addresses) {
    if (isLoopbackHost(address) && std::find(loopback.begin(), loopback.end(), address) == loopback.end()) {
      loopback.push_back(address);
    }
  }
  if (loopback.empty()) return AddressCheck{};
  auto deadline = deadlineAfter(ZavBrowserSignIn::kAddressCheckSeconds);
  std::vector<std::string> answering;
  for (const auto& address : loopback) {
    if (addressAccepts(address, port, deadline)) answering.push_back(address);
  }
  if (answering.size() > 1)
    return AddressCheck{.outcome = AddressCheck::Outcome::Ambiguous, .address = "", .error = ""};
  if (answering.empty()) return AddressCheck{.outcome = AddressCheck::Outcome::NoAnswer, .address = "", .error = ""};
  return AddressCheck{.outcome = AddressCheck::Outcome::Pinned, .address = answering.front(), .error = ""};
}

void fail(const Logger& log, const PreparedBrowserURLCompletion& completion, const std::string& description) {
  log("[ZAV] token exchange failed: " + description);
  completion(PreparedBrowserURL{.url = std::nullopt, .error = description});
}

// The request of `url` (connected to `pinned` when set), then its cookies into the shared store;
// the clean address once the store would send at least one of them there. Cookies of a pinned
// request are for the pinned address, the host that the browser opens.
void exchangeAndInstall(SignInCookieService* cookies, const Logger& log, const std::string& url,
                        const std::optional<std::string>& pinned, const std::string& cleanURL,
                        const PreparedBrowserURLCompletion& completion) {
  auto exchange = std::make_shared<ZavTokenCookieExchange>(cookies);
  exchange->exchange(url, pinned, [log, cookies, pinned, cleanURL, completion](ZavExchangeResult result) {
    if (auto* error = std::get_if<ZavExchangeError>(&result)) {
      fail(log, completion, error->description);
      return;
    }
    auto& answer = std::get<ZavAnswerCookies>(result);
    log("[ZAV] token exchange cookies=" + std::to_string(answer.cookies.size()));
    if (pinned) {
      for (auto& cookie : answer.cookies) cookie.domain = *pinned;
    }
    // A non-empty list only comes from a service, so `cookies` is set here.
    cookies->installCookies(answer.cookies, cleanURL,
                            [log, cleanURL, completion, status = answer.status](size_t sendable) {
                              // Cookies that the store refused or would not send to the clean address (expired,
                              // Secure over http, another path) sign nothing in: the page would only meet the
                              // sign-in form.
                              if (sendable == 0) {
                                fail(log, completion, ZavTokenCookieExchange::noCookieError(status).description);
                                return;
                              }
                              log("[ZAV] cookies installed; opening clean URL");
                              completion(PreparedBrowserURL{.url = cleanURL, .error = std::nullopt});
                            });
  });
}

}  // namespace

std::optional<std::string> cleanZAVAuthenticatedURL(const std::string& url) {
  auto split = splitQuery(url);
  if (!split) return url;
  if (!split->items) return url;
  std::vector<std::string> kept;
  for (const auto& item : *split->items) {
    if (itemName(item) != kTokenItem) kept.push_back(item);
  }
  if (kept.size() == split->items->size()) return url;
  std::string out = split->head;
  if (!kept.empty()) {
    out += '?';
    for (size_t i = 0; i < kept.size(); ++i) out += (i ? "&" : "") + kept[i];
  }
  out += split->fragment;
  if (!g_uri_is_valid(out.c_str(), G_URI_FLAGS_ENCODED, nullptr)) return std::nullopt;
  return out;
}

ZavBrowserSignIn::ZavBrowserSignIn(SignInCookieService* cookies, Logger log, EventLoop* loop)
    : cookies_(cookies), log_(std::move(log)), loop_(loop) {}

void ZavBrowserSignIn::prepareZAVBrowserURL(const std::string& url, PreparedBrowserURLCompletion completion) {
  auto token = tokenValue(url);
  if (!token || token->empty()) {
    completion(PreparedBrowserURL{.url = url, .error = std::nullopt});
    return;
  }
  auto clean = cleanZAVAuthenticatedURL(url);
  if (!clean) {
    completion(PreparedBrowserURL{.url = std::nullopt, .error = "无法生成 ZAV 认证后地址"});
    return;
  }
  // The address with its token is only requested, never written anywhere.
  HostAndPort target = hostAndPort(url);
  log_("[ZAV] token exchange start host=" + target.host + " port=" + std::to_string(target.port));
  // An IP literal is connected to as written; only a name is resolved again by the request.
  if (!loop_ || g_hostname_is_ip_address(target.host.c_str())) {
    exchangeAndInstall(cookies_, log_, url, std::nullopt, *clean, completion);
    return;
  }
  EventLoop* loop = loop_;
  auto proceed = [cookies = cookies_, log = log_, url, cleanURL = *clean, completion](AddressCheck check) {
    switch (check.outcome) {
      case AddressCheck::Outcome::AsAddressed:
        exchangeAndInstall(cookies, log, url, std::nullopt, cleanURL, completion);
        return;
      case AddressCheck::Outcome::Pinned:
        if (auto pinnedURL = withHost(cleanURL, check.address)) {
          exchangeAndInstall(cookies, log, url, check.address, *pinnedURL, completion);
        } else {
          completion(PreparedBrowserURL{.url = std::nullopt, .error = "无法生成 ZAV 认证后地址"});
        }
        return;
      case AddressCheck::Outcome::Ambiguous: fail(log, completion, kAmbiguousLocalhostError); return;
      case AddressCheck::Outcome::NoAnswer: fail(log, completion, kNoLoopbackServiceError); return;
      case AddressCheck::Outcome::Failed: fail(log, completion, check.error); return;
    }
  };
  bool posted = BackgroundWorkers::shared().post([loop, host = target.host, port = target.connectPort, proceed] {
    AddressCheck check = checkAddress(host, port);
    loop->post([proceed, check] { proceed(check); });
  });
  // Without a worker the check cannot be made, and the token is not sent unchecked.
  if (!posted) {
    loop_->post(
        [proceed] { proceed(AddressCheck{.outcome = AddressCheck::Outcome::Ambiguous, .address = "", .error = ""}); });
  }
}

}  // namespace zq
