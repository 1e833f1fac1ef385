// JSON values exchanged with the page, phones and files, with the typed reads the bridge relies on:
// a value of the wrong JSON type counts as missing (a Boolean is not a number, a number is not a
// Boolean).
#pragma once

#include "support/json_fwd.h"
#include "support/utf8.h"  // sanitizeUtf8, for text headed into JSON

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zq {

// Compact serialisation as the platform serializer would write it. Fails (nullopt) on NaN or
// infinite numbers, which JSON cannot represent. Invalid UTF-8 inside strings is replaced by U+FFFD.
std::optional<std::string> toCompactJson(const Json& value);
std::optional<std::string> toCompactJson(const OrderedJson& value);
// Pretty-printed form (two-space indentation); same failure rule.
std::optional<std::string> toPrettyJson(const Json& value);

// Deepest nesting of arrays and objects that parseJson accepts. Copying and writing a value
// recurse once per level, so text from outside must not choose the depth.
constexpr int kMaxJsonDepth = 512;

// Parses text; nullopt when it is not valid JSON or nests deeper than kMaxJsonDepth. Text cut
// inside a UTF-16 surrogate pair still parses: a lone surrogate, written as an escape or encoded
// in bytes, becomes U+FFFD, as does any other invalid UTF-8.
// `maxDepth` is raised only for files the host wrote itself, whose values came through
// parseJson and may sit a few levels below the top.
std::optional<Json> parseJson(const std::string& text, int maxDepth = kMaxJsonDepth);

// Typed reads from an object; nullopt when the object is not an object, the key is absent, or the
// value has another JSON type.
std::optional<std::string> jsonString(const Json& object, const char* key);
std::optional<bool> jsonBool(const Json& object, const char* key);
std::optional<double> jsonNumber(const Json& object, const char* key);  // integers and floats
std::optional<Json> jsonObject(const Json& object, const char* key);
std::optional<Json> jsonArray(const Json& object, const char* key);

}  // namespace zq
