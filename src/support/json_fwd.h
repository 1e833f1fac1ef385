// The JSON value types by name alone, for headers that only pass values along; code that builds,
// reads or copies values includes support/json.h (a header holding a value as a member does too).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace zq {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace zq
