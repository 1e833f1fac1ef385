/*
 * Turns the page's JSON into launch parameters: the three required values are checked first, then
 * the optional ones get their defaults.
 */
#include "agent/zav_start_params.h"

#include "support/json.h"

#include <cmath>

namespace zq {

std::optional<ZavStartParams> ZavStartParams::read(const Json& params) {
  auto root = jsonString(params, "root");
  auto home = jsonString(params, "home");
  auto port = jsonNumber(params, "port");
  if (!root || !home || !port) return std::nullopt;
  // Checked while still a double, so the cast below cannot overflow; 8080.5 is refused because its
  // floor is 8080.
  if (!std::isfinite(*port) || std::floor(*port) != *port || *port < 1 || *port > 65535) return std::nullopt;
  ZavStartParams out;
  out.root = *root;
  out.home = *home;
  out.port = static_cast<int>(*port);
  out.logPath = jsonString(params, "log").value_or(*root + "/zav-web.log");
  out.forceRestart = jsonBool(params, "forceRestart").value_or(false);
  out.apiKey = jsonString(params, "apiKey").value_or("");
  out.model = jsonString(params, "model").value_or("");
  return out;
}

}  // namespace zq
