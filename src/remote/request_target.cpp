/*
 * Turns a raw request target into a decoded path and query map, all or nothing: a failed check
 * returns `raw`, never a half-decoded result. The fragment is cut off first, and path and query
 * items are split before they are decoded, so an escaped delimiter such as %26 stays data.
 */
#include "remote/request_target.h"

#include "support/url_decode.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace zq {
namespace {

bool isUrlCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its list, so without the first test a NUL byte would
  // pass.
  return c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

}  // namespace

RequestTarget parseRequestTarget(const std::string& target) {
  RequestTarget raw{target, {}};
  if (target.empty() || target[0] != '/') return raw;
  for (char c : target) {
    if (!isUrlCharacter(c)) return raw;
  }
  std::string_view view(target);
  size_t hash = view.find('#');
  if (hash != std::string_view::npos) {
    if (view.find('#', hash + 1) != std::string_view::npos) return raw;
    view = view.substr(0, hash);
  }
  size_t question = view.find('?');
  std::string_view pathPart = view.substr(0, question);
  auto path = percentDecode(pathPart, EscapedNul::Keep);
  if (!path) return raw;
  RequestTarget parsed{*path, {}};
  if (question == std::string_view::npos) return parsed;
  std::string_view query = view.substr(question + 1);
  size_t start = 0;
  // Past the last item `start` is size + 1, which ends the loop: "a=1&b" (size 5) gives start 0,
  // 4, then 6.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(start, amp - start);
    start = amp + 1;
    if (item.empty()) continue;
    size_t equals = item.find('=');
    auto name = percentDecode(item.substr(0, equals), EscapedNul::Keep);
    auto value = equals == std::string_view::npos ? std::optional<std::string>("")
                                                  : percentDecode(item.substr(equals + 1), EscapedNul::Keep);
    if (!name || !value) return raw;
    parsed.query[*name] = *value;
  }
  return parsed;
}

}  // namespace zq
