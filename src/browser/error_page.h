// The page the browser shows in place of a page that failed to load: the failed address, the
// failure's description and a button that reloads.
#pragma once

#include <string>
#include <string_view>

namespace zq {

// Text for the error page: every "<" becomes "&lt;" and nothing else changes, so neither text can
// open an element.
std::string escapeErrorPageText(std::string_view text);

std::string browserErrorPage(const std::string& failedAddress, const std::string& description);

}  // namespace zq
