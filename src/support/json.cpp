#include "support/json.h"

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

std::optional<Json> parseJson(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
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

std::string sanitizeUtf8(const std::string& bytes) {
  // Round trip through the serializer's replacing error handler: the only thing it changes in a
  // string is invalid UTF-8 and the escapes it adds, which parse back to the same characters.
  std::string dumped = Json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Json::parse(dumped).get<std::string>();
}

}  // namespace zq
