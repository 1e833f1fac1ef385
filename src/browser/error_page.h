// The page the browser shows in place of a page that failed to load: the failed address, the
// failure's description and a button that reloads.
#pragma once

#include <string>

namespace zq {

std::string browserErrorPage(const std::string& failedAddress, const std::string& description);

}  // namespace zq
