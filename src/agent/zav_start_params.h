// The parameters of "app.startZavService" as the page sends them, checked and with their defaults.
#pragma once

#include "support/json_fwd.h"

#include <optional>
#include <string>

namespace zq {

struct ZavStartParams {
  std::string root;     // the agent installation: working folder and base of the script path
  std::string home;     // ZAV_HOME of the child
  int port = 0;         // first port of the search, 1 to 65535
  std::string logPath;  // "log", or root + "/zav-web.log"
  bool forceRestart = false;
  std::string apiKey;  // "" when missing or not a string
  std::string model;

  // None when "root" or "home" is not a string or "port" is not a whole number from 1 to 65535
  // (a value of the wrong JSON type counts as missing; root, home and log may be empty).
  static std::optional<ZavStartParams> read(const Json& params);
};

}  // namespace zq
