// Fuzzes Set-Cookie parsing of the sign-in exchange: each line after the first is one Set-Cookie
// field of the token address's answer; the first byte picks the address (or the first line is it).
// Every cookie kept must belong to the address's host, and the exchange's judgement must follow
// from what was parsed.
#include "agent/zav_token_exchange.h"
#include "platform/linux/webkit_sign_in_cookies.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

namespace {

const char* const kAddresses[] = {
    "http://127.0.0.1:8765/?token=abc",
    "http://localhost:3000/app/start?token=x&next=%2F",
    "https://agent.example.org/deep/path/",
    "http://[::1]:9/",
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool domainMatches(const std::string& host, std::string domain) {
  if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
  std::string h = lower(host), d = lower(domain);
  if (h == d) return true;
  return h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.';
}

std::string hostOf(const std::string& uri) {
  size_t start = uri.find("://");
  if (start == std::string::npos) return "";
  start += 3;
  if (start < uri.size() && uri[start] == '[') {
    size_t end = uri.find(']', start);
    return end == std::string::npos ? "" : uri.substr(start + 1, end - start - 1);
  }
  size_t end = uri.find_first_of(":/?#", start);
  return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// libsoup's own cookie parser loses a few bytes on some malformed fields (a repeated Domain
// attribute, for one): that leak is the library's. Full stacks on allocation let the suppression
// see the library's frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libsoup-3.0.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  constexpr size_t kCount = sizeof(kAddresses) / sizeof(kAddresses[0]);
  std::string uri;
  if (data[0] < kCount) {
    uri = kAddresses[data[0]];
  } else {
    uri = lines.front();
    lines.erase(lines.begin());
  }

  zq::TokenAddressAnswer answer;
  answer.cookies = zq::WebKitSignInCookies::parseSetCookieFields(lines, uri);
  if (answer.cookies.size() > lines.size()) std::abort();
  if (data[0] < kCount) {
    const std::string host = hostOf(uri);
    for (const auto& cookie : answer.cookies) {
      if (!domainMatches(host, cookie.domain)) std::abort();
    }
  }
  for (const auto& cookie : answer.cookies) {
    if (!cookie.sameSite.empty() && cookie.sameSite != "None" && cookie.sameSite != "Lax" &&
        cookie.sameSite != "Strict") {
      std::abort();
    }
  }
  if (data[0] & 0x40) answer.status = (data[0] & 0x3F) * 10 + 100;
  if (data[0] & 0x80) answer.transportError = "The request timed out.";
  zq::ZavExchangeResult result = zq::ZavTokenCookieExchange::judge(answer);
  const bool gotCookies = !std::holds_alternative<zq::ZavExchangeError>(result);
  if (gotCookies != !answer.cookies.empty()) std::abort();
  if (!gotCookies && std::get<zq::ZavExchangeError>(result).description.empty()) std::abort();
  return 0;
}
