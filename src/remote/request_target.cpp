#include "remote/request_target.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace zq {
namespace {

bool isUrlCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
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
  auto path = percentDecode(pathPart);
  if (!path) return raw;
  RequestTarget parsed{*path, {}};
  if (question == std::string_view::npos) return parsed;
  std::string_view query = view.substr(question + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view item = query.substr(start, amp - start);
    start = amp + 1;
    if (item.empty()) continue;
    size_t equals = item.find('=');
    auto name = percentDecode(item.substr(0, equals));
    auto value = equals == std::string_view::npos ? std::optional<std::string>("")
                                                  : percentDecode(item.substr(equals + 1));
    if (!name || !value) return raw;
    parsed.query[*name] = *value;
  }
  return parsed;
}

}  // namespace zq
