#include "agent/zav_browser_url.h"

#include "agent/loopback_ports.h"
#include "agent/zav_token_exchange.h"
#include "platform/event_loop.h"
#include "support/background_workers.h"
#include "support/clock.h"
#include "support/url_decode.h"

#include <glib.h>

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
  std::string host;  // "" when the address has none
  int port = 0;      // 0 when the address names none
};

HostAndPort hostAndPort(const std::string& url) {
  char* host = nullptr;
  int port = -1;
  g_uri_split(url.c_str(), G_URI_FLAGS_ENCODED, nullptr, nullptr, &host, &port, nullptr, nullptr, nullptr, nullptr);
  HostAndPort out{.host = host ? host : "", .port = port > 0 ? port : 0};
  g_free(host);
  return out;
}

void fail(const Logger& log, const PreparedBrowserURLCompletion& completion, const std::string& description) {
  log("[ZAV] token exchange failed: " + description);
  completion(PreparedBrowserURL{.url = std::nullopt, .error = description});
}

void exchangeAndInstall(SignInCookieService* cookies, const Logger& log, const std::string& url,
                        const std::string& cleanURL, const PreparedBrowserURLCompletion& completion) {
  auto exchange = std::make_shared<ZavTokenCookieExchange>(cookies);
  exchange->exchange(url, [log, cookies, cleanURL, completion](ZavExchangeResult result) {
    if (auto* error = std::get_if<ZavExchangeError>(&result)) {
      fail(log, completion, error->description);
      return;
    }
    auto& answer = std::get<ZavAnswerCookies>(result);
    log("[ZAV] token exchange cookies=" + std::to_string(answer.cookies.size()));
    // A non-empty list only comes from a service, so `cookies` is set here.
    cookies->installCookies(answer.cookies, [log, cleanURL, completion, status = answer.status](size_t installed) {
      // Cookies the store refused sign nothing in: the page would only meet the sign-in form.
      if (installed == 0) {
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
  if (!loop_ || target.host != "localhost") {
    exchangeAndInstall(cookies_, log_, url, *clean, completion);
    return;
  }
  auto deadline = deadlineAfter(kAddressCheckSeconds);
  EventLoop* loop = loop_;
  auto proceed = [cookies = cookies_, log = log_, url, cleanURL = *clean, completion](bool ambiguous) {
    if (ambiguous) fail(log, completion, kAmbiguousLocalhostError);
    else exchangeAndInstall(cookies, log, url, cleanURL, completion);
  };
  int port = target.port ? target.port : (url.starts_with("https:") ? 443 : 80);
  bool posted = BackgroundWorkers::shared().post([loop, port, deadline, proceed] {
    bool ambiguous = loopbackAddressAccepts(LoopbackFamily::IPv4, port, deadline) &&
                     loopbackAddressAccepts(LoopbackFamily::IPv6, port, deadline);
    loop->post([proceed, ambiguous] { proceed(ambiguous); });
  });
  // Without a worker the check cannot be made, and the token is not sent unchecked.
  if (!posted) loop_->post([proceed] { proceed(true); });
}

}  // namespace zq
