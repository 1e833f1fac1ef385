// The path and query items of a request target, as a URL parser reads them.
#pragma once

#include <map>
#include <string>

namespace zq {

struct RequestTarget {
  std::string path;                          // percent-decoded
  std::map<std::string, std::string> query;  // percent-decoded; later items win; no "=" maps to ""
};

// A target that does not begin with "/" or is not a valid URL path and query (characters outside
// the URL set, a broken percent escape) gives the raw target as the path and no query items.
RequestTarget parseRequestTarget(const std::string& target);

}  // namespace zq
