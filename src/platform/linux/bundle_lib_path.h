// Files in the bundle's lib/ folder, found from the running executable.
#pragma once

#include <string>

namespace zq {

// <bundle>/bin/<executable> -> <bundle>/lib/<name>; "" when the executable cannot be resolved.
std::string bundleLibPath(const std::string& name);

}  // namespace zq
