#include "support/json.h"

#include <charconv>
#include <cmath>

namespace zq {
namespace {

template <typename J>
bool hasNonFinite(const J& value) {
  if (value.is_number_float()) return !std::isfinite(value.template get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (hasNonFinite(item)) return true;
    }
  }
  return false;
}

template <typename J>
std::optional<std::string> dumpChecked(const J& value, int indent) {
  if (hasNonFinite(value)) return std::nullopt;
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> toCompactJson(const Json& value) { return dumpChecked(value, -1); }
std::optional<std::string> toCompactJson(const OrderedJson& value) { return dumpChecked(value, -1); }
std::optional<std::string> toPrettyJson(const Json& value) { return dumpChecked(value, 2); }

namespace {

// The UTF-16 code unit of the escape (backslash, u, four hex digits) that starts at `at`, or -1.
int escapedUnitAt(const std::string& text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  unsigned unit = 0;
  const char* digits = text.data() + at + 2;
  auto [end, error] = std::from_chars(digits, digits + 4, unit, 16);
  if (error != std::errc() || end != digits + 4) return -1;
  return static_cast<int>(unit);
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One pass over the text before parsing: refuses nesting deeper than maxDepth (counted
// outside strings), and writes every escaped lone surrogate as the escape of U+FFFD, which the
// parser would otherwise reject along with the whole text. Fills `repaired` only when something
// was rewritten.
bool prepareForParse(const std::string& text, int maxDepth, std::string& repaired) {
  int depth = 0;
  bool inString = false;
  size_t copied = 0;  // text[0, copied) is already in `repaired`
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > maxDepth) return false;
      } else if (c == ']' || c == '}') {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escapedUnitAt(text, i);
    if (unit < 0) {
      ++i;  // a short escape: its second character cannot end the string
      continue;
    }
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnitAt(text, i + 6))) {
      i += 11;  // a whole pair
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      repaired.append(text, copied, i - copied);
      repaired += "\\uFFFD";
      copied = i + 6;
    }
    i += 5;
  }
  if (copied > 0) repaired.append(text, copied, std::string::npos);
  return true;
}

}  // namespace

std::optional<Json> parseJson(const std::string& text, int maxDepth) {
  // Only strings may hold bytes that are not ASCII, so replacing invalid ones never changes
  // the structure.
  std::string valid;
  const bool wasValid = isValidUtf8(text);
  if (!wasValid) valid = sanitizeUtf8(text);
  const std::string& source = wasValid ? text : valid;
  std::string repaired;
  if (!prepareForParse(source, maxDepth, repaired)) return std::nullopt;
  Json parsed = Json::parse(repaired.empty() ? source : repaired, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::string> jsonString(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> jsonBool(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<double> jsonNumber(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<Json> jsonObject(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::optional<Json> jsonArray(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  return *it;
}

}  // namespace zq
